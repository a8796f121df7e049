import { describe, expect, it } from 'vitest';
import { caption, detailCell, detailText, formatTime, newestFirst, serverText, shownRows, statusLines, toRow, verifyText, type ActionRecord } from './format';

describe('action records as rows', () => {
  it.each<[ActionRecord['server'], string]>([
    [{ name: 'web', user: 'root', host: 'h', port: 2222 }, 'web (root@h:2222)'],
    [{ name: 'web', user: 'root', host: 'h', port: 22 }, 'web (root@h)'],
    [{ name: 'web' }, 'web'],
    [{ host: 'h', port: 22 }, 'h'],
    [{ id: 'abc' }, 'abc'],
    [null, ''],
  ])('server %j reads %j', (s, text) => expect(serverText(s)).toBe(text));

  it.each<[string | undefined, Record<string, unknown>, string]>([
    ['terminal.line', { line: 'ls', edited: true }, 'ls (строку дописал или заменил сервер - здесь набранное с клавиатуры)'],
    ['terminal.line', { line: '', edited: true }, '(команда из истории или автодополнения - текст неизвестен)'],
    ['terminal.line', { hidden: '(скрыто)', line: 'x' }, '(скрыто)'],
    ['terminal.line', { line: 'uptime' }, 'uptime'],
    ['file.rename', { from: '/a', to: '/b', bytes: 42 }, '/a → /b · bytes: 42'],
    ['file.upload', { remotePath: '/r', files: [1, 2, 3], empty: '' }, '/r · files: 3'],
    ['docker.action', { action: 'stop', container: 'web' }, 'web · action: stop'],
    ['file.remove', { from: '/a' }, '/a'],
    // A nested value reads as pairs, never as JSON; empty and false members say nothing.
    ['app.start', { version: '1.5.4', policy: { forbidLocalTerminal: false, locked: [], sources: ['/etc/vornik/policy.json'] } }, 'version: 1.5.4 · policy: sources: /etc/vornik/policy.json'],
    ['app.start', { policy: { limits: { maxTabs: 5 } } }, 'policy: limits (maxTabs: 5)'],
  ])('%s details of %j', (action, detail, text) => expect(detailText(action, detail)).toBe(text));

  it('captions known actions and shows others by their name', () => {
    expect(caption('ssh.connect')).toBe('Подключение');
    expect(caption('file.edit.upload')).toBe('Правка залита');
    expect(caption('custom.thing')).toBe('custom.thing');
    expect(caption('toString')).toBe('toString');
  });

  it('writes the time with two-digit fields in local time', () => {
    const d = new Date(2026, 0, 5, 7, 3, 9);
    expect(formatTime(d.toISOString())).toBe('2026-01-05 07:03:09');
    expect(formatTime('not a time')).toBe('not a time');
  });

  it('marks failed records and keeps the error for the details cell', () => {
    const r = toRow({ seq: 7, t: '2026-01-01T00:00:00Z', action: 'ssh.connect', ok: false, error: 'отказ', detail: {} }, 0);
    expect(r.failed).toBe(true);
    expect(r.timeTip).toBe('#7 · 2026-01-01T00:00:00Z');
  });
});

describe('search and the 500-row cap', () => {
  const records: ActionRecord[] = Array.from({ length: 2000 }, (_, i) => ({
    seq: 2000 - i,
    t: '2026-03-01T10:00:00Z',
    actor: { user: i % 2 ? 'alice' : 'bob', machine: 'ws1' },
    action: i % 3 ? 'terminal.line' : 'ssh.connect',
    server: { name: `srv${i % 5}`, host: 'h', port: 22 },
    detail: { line: `cmd${i}` },
    ok: true,
  }));
  const rows = records.map(toRow);

  it('with 2000 records and no search shows 500 with the note', () => {
    const v = shownRows(rows, '');
    expect(v.rows.length).toBe(500);
    expect(v.note).toBe('Показаны последние 500 из 2000. Уточните поиск или выгрузите журнал целиком.');
    expect(v.count).toBe('2000');
  });

  it('every word must occur in one of the fields, case ignored', () => {
    const v = shownRows(rows, 'ALICE Подключение srv1');
    expect(v.rows.every((r) => r.user === 'alice' && r.caption === 'Подключение' && r.server.startsWith('srv1'))).toBe(true);
    expect(v.rows.length).toBeGreaterThan(0);
    expect(v.count).toBe(`${v.rows.length} из 2000`);
    expect(v.note).toBeNull();
  });

  it('finds a record by its sequence number and by its details', () => {
    expect(shownRows(rows, 'cmd1999').rows.map((r) => r.seq)).toEqual(['1']);
  });

  it('says when the log is empty and when nothing matched', () => {
    expect(shownRows([], '').empty).toBe('Записей пока нет.');
    expect(shownRows(rows, 'zzz-nothing').empty).toBe('Ничего не найдено.');
  });

  it('shows the newest first whichever way the store answers', () => {
    expect(newestFirst([{ seq: 1 }, { seq: 2 }, { seq: 3 }]).map((r) => r.seq)).toEqual([3, 2, 1]);
    expect(newestFirst([{ seq: 3 }, { seq: 2 }]).map((r) => r.seq)).toEqual([3, 2]);
  });
});

describe('status and chain check texts', () => {
  it('a log that writes, with syslog over TCP and failures', () => {
    expect(statusLines({ enabled: true, dir: '/c/action-log', syslog: { host: 'siem', port: 6514, tcp: true }, syslogSent: 5, syslogFailed: 2, locksPoisoned: 1 })).toEqual([
      'Журнал ведётся · /c/action-log · syslog TCP siem:6514, отправлено 5, не ушло 2 · внутренних сбоев состояния: 1',
    ]);
  });
  it('a log that fails to write warns first', () => {
    const l = statusLines({ enabled: false, dir: '/d', writeFailed: 3, lastWriteError: null, syslog: null });
    expect(l[0]).toBe('Журнал не пишется: причина неизвестна. Записей не легло: 3. Пока это так, журнал неполон - в нём нет части действий.');
    expect(l[1]).toBe('Журнал выключен в настройках · /d');
  });
  it.each([
    [{ ok: true, count: 12, files: 2 }, 'Цепочка цела: 12 записей в 2 файлах.'],
    [{ ok: true, count: 15, files: 1 }, 'Цепочка цела: 15 записей в 1 файле.'],
    [{ ok: true, count: 1, files: 1 }, 'Цепочка цела: 1 запись в 1 файле.'],
    [{ ok: true, count: 22, files: 21 }, 'Цепочка цела: 22 записи в 21 файле.'],
    [{ ok: true, count: 11, files: 11 }, 'Цепочка цела: 11 записей в 11 файлах.'],
    [{ ok: false, count: 4, file: 'a.jsonl', line: 5, reason: 'хеш не сходится' }, 'Разрыв после записи 4: a.jsonl, строка 5 - хеш не сходится.'],
  ])('verify %j', (v, text) => expect(verifyText(v)).toBe(text));
});

describe('the details cell', () => {
  it.each([
    [{ details: 'ls', error: '' }, { text: 'ls', tip: 'ls' }],
    [{ details: '/a', error: 'нет прав' }, { text: '/a - нет прав', tip: '/a\nОшибка: нет прав' }],
    [{ details: '', error: 'отказ' }, { text: 'отказ', tip: 'Ошибка: отказ' }],
  ])('%j', (r, out) => expect(detailCell(r)).toEqual(out));
});
