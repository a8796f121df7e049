import { describe, expect, it } from 'vitest';
import { blankOut, cellShown, destructiveWarning, footerText, goneText, headText, openParams, initialForm, portProblem, pageOf, rowWord, withKind, type QueryResult } from './rules';

describe('destructiveWarning', () => {
  it.each([
    ['DELETE FROM t WHERE id IN (SELECT id FROM u WHERE x)', null],
    ['DELETE FROM t -- WHERE id = 1', 'DELETE без WHERE удалит все строки таблицы.'],
    ['delete from t', 'DELETE без WHERE удалит все строки таблицы.'],
    ['UPDATE t SET a = (SELECT 1 WHERE true)', 'UPDATE без WHERE изменит все строки таблицы.'],
    ['UPDATE t SET a = 1 WHERE id = 2', null],
    ["SELECT 'drop table x'", null],
    ['SELECT 1; DROP TABLE t', 'Запрос удаляет объект базы целиком. Это необратимо.'],
    ['drop   schema s cascade', 'Запрос удаляет объект базы целиком. Это необратимо.'],
    ['/* drop /* nested */ table */ SELECT 1', null],
    ['SELECT $$ drop table t $$', null],
    ['TRUNCATE t', 'TRUNCATE очищает таблицу целиком и обычно не откатывается.'],
    ['FLUSHDB', 'Команда стирает базу целиком.'],
    ['flushall async', 'Команда стирает базу целиком.'],
    ['db.users.deleteMany({})', 'Пустой фильтр затронет все документы коллекции.'],
    ['db.users.deleteMany({ a: 1 })', null],
    ['db.users.drop()', 'Команда удаляет коллекцию или базу целиком. Это необратимо.'],
    ['{ "dropDatabase": 1 }', 'Команда удаляет коллекцию или базу целиком. Это необратимо.'],
    ['{drop: "users"}', 'Команда удаляет коллекцию или базу целиком. Это необратимо.'],
    ['SELECT [drop table] FROM t', null],
  ])('%s', (text, want) => {
    expect(destructiveWarning(text)).toBe(want);
  });

  it('blanks keep the length and the line ends', () => {
    const t = "a 'b\n' -- c\nd";
    expect(blankOut(t).length).toBe(t.length);
    expect(blankOut(t).split('\n').length).toBe(3);
  });
});

describe('paging and words', () => {
  it.each([
    [1, 'строка'],
    [2, 'строки'],
    [5, 'строк'],
    [11, 'строк'],
    [12, 'строк'],
    [21, 'строка'],
    [50, 'строк'],
    [104, 'строки'],
    [111, 'строк'],
  ])('%i %s', (n, w) => expect(rowWord(n)).toBe(w));

  it('450 rows make pages of 200, 200 and 50', () => {
    const rows = Array.from({ length: 450 }, (_, i) => i);
    expect([0, 1, 2].map((p) => pageOf(rows, p).rows.length)).toEqual([200, 200, 50]);
    expect([0, 1, 2].map((p) => pageOf(rows, p).label)).toEqual(['1–200 из 450', '201–400 из 450', '401–450 из 450']);
    expect(pageOf(rows, 7).page).toBe(2);
  });
});

describe('footer', () => {
  const base = { columns: [], rows: [], affected: 0, truncated: false, sets: [], shown: 0, ms: 12 };
  const set = (rows: number, affected = 0) => ({ columns: ['a'], rows: Array.from({ length: rows }, () => ({ a: '1' })), affected, truncated: false });
  it.each([
    [{ ...base }, set(21), '21 строка · 12 мс'],
    [{ ...base, truncated: true }, set(5000), '5000 строк · 12 мс · показано не всё, предел выборки'],
    [{ ...base }, set(0, 3), 'изменено 3 строки · 12 мс'],
    [{ ...base }, undefined, 'выполнено · 12 мс'],
  ])('%#', (r, s, want) => expect(footerText(r as QueryResult, s)).toBe(want));
});

describe('console texts', () => {
  it.each([
    ['Соединение с базой закрыто', 'Соединение с базой закрылось вместе с сессией - подключитесь заново'],
    ['Запрос не ответил за 30 с - соединение с базой закрыто, подключитесь заново', 'Запрос не ответил за 30 с - соединение с базой закрыто, подключитесь заново'],
    ['42601: syntax error at or near "SELEC"', null],
  ])('%s', (err, want) => expect(goneText(err)).toBe(want));

  it('cells, heads and open parameters', () => {
    expect(cellShown(null)).toEqual({ text: 'NULL', isNull: true });
    expect(cellShown(42)).toEqual({ text: '42', isNull: false });
    expect(cellShown('x')).toEqual({ text: 'x', isNull: false });
    expect(headText({ id: 'db-1', kind: 'postgres', host: '127.0.0.1', port: 5432 })).toBe('PostgreSQL · 127.0.0.1:5432');
    expect(headText({ id: 'db-1', kind: 'sqlite', host: '/srv/a.db', port: 0 })).toBe('SQLite (файл на сервере) · /srv/a.db');
    expect(openParams(initialForm(), 'pw')).toEqual({ kind: 'postgres', host: '127.0.0.1', user: 'postgres', password: 'pw', database: '' });
    expect(openParams({ ...withKind(initialForm(), 'redis'), port: '6380' }, '')).toMatchObject({ kind: 'redis', user: '', port: 6380 });
    expect(openParams({ ...withKind(initialForm(), 'mysql'), insecureLogin: true }, 'pw')).toMatchObject({ kind: 'mysql', allowInsecureLogin: true });
    expect(openParams(withKind(initialForm(), 'mysql'), 'pw')).not.toHaveProperty('allowInsecureLogin');
    expect(openParams({ ...withKind(initialForm(), 'redis'), insecureLogin: true }, '')).not.toHaveProperty('allowInsecureLogin');
  });
});

describe('the port field', () => {
  it.each<[string, string | null]>([
    ['', null],
    ['5432', null],
    ['8O80', 'Укажите порт от 1 до 65535'],
    ['70000', 'Укажите порт от 1 до 65535'],
    ['54.32', 'Укажите порт от 1 до 65535'],
  ])('%j', (port, want) => expect(portProblem({ ...initialForm(), port })).toBe(want));
});
