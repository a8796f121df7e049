import { describe, expect, it } from 'vitest';
import {
  asResult,
  concurrencyOf,
  eligibleGroups,
  isCustomConcurrency,
  mergeResults,
  outcomeWord,
  repeatIds,
  reportText,
  resultText,
  summaryLine,
  timeoutOf,
  type FleetResult,
} from './fleet';
import type { ServerRecord } from '../servers/model';

const done = (id: string, code: number, extra: Partial<FleetResult> = {}): FleetResult => ({
  serverId: id,
  name: id,
  state: 'done',
  code,
  stdout: '',
  stderr: '',
  ms: 10,
  ...extra,
});
const failed = (id: string, error = 'нет связи'): FleetResult => ({ serverId: id, name: id, state: 'failed', error, ms: 5 });
const skipped = (id: string): FleetResult => ({ serverId: id, name: id, state: 'skipped', error: 'прогон остановлен - к хосту не подключались' });

describe('fleet settings', () => {
  it.each([
    [undefined, 4, 120],
    [0, 1, 1],
    [6.4, 6, 6],
    [100, 64, 100],
    [5000, 64, 3600],
    ['12', 12, 12],
    ['x', 4, 120],
    [-3, 1, 1],
  ])('%s is held to the ranges', (v, c, t) => {
    expect(concurrencyOf(v)).toBe(c);
    expect(timeoutOf(v)).toBe(t);
  });
  it.each([
    [1, false],
    [4, false],
    [32, false],
    [6, true],
    [64, true],
  ])('concurrency %s is a number of the user\'s: %s', (n, custom) => expect(isCustomConcurrency(n)).toBe(custom));
});

describe('eligible servers', () => {
  it('leaves serial, telnet and raw out and groups the rest, the ungrouped last', () => {
    const s = (id: string, extra: Partial<ServerRecord> = {}): ServerRecord => ({ id, name: id, ...extra });
    const groups = eligibleGroups([
      s('z-loose'),
      s('b2', { group: ' web ', order: 2 }),
      s('b1', { group: 'web', order: 1 }),
      s('ser', { connection: 'serial' }),
      s('tel', { connection: 'telnet', group: 'web' }),
      s('raw', { connection: 'raw' }),
      s('a-db', { group: 'db' }),
      s('a-loose'),
    ]);
    expect(groups.map((g) => [g.name, g.servers.map((x) => x.id)])).toEqual([
      ['db', ['a-db']],
      ['web', ['b1', 'b2']],
      ['Без группы', ['a-loose', 'z-loose']],
    ]);
  });
});

describe('results', () => {
  it('merges by server, a newer one in place and new ones last', () => {
    const first = mergeResults([], [done('a', 1), failed('b')]);
    const later = mergeResults(first, [done('b', 0), done('a', 0), skipped('c')]);
    expect(later.map((r) => [r.serverId, outcomeWord(r)])).toEqual([
      ['a', 'готово'],
      ['b', 'готово'],
      ['c', 'пропущен'],
    ]);
  });

  it.each([
    [done('a', 0), 'готово', false],
    [done('a', 3), 'код 3', true],
    [done('a', 130), 'код 130', true],
    [failed('a'), 'не дошли', true],
    [skipped('a'), 'пропущен', false],
  ])('%o is "%s", repeated: %s', (r, word, again) => {
    expect(outcomeWord(r)).toBe(word);
    expect(repeatIds([r])).toEqual(again ? ['a'] : []);
  });

  it.each([
    [[], 'нет результатов'],
    [[done('a', 0), done('b', 0), done('c', 2), done('d', 1), failed('e')], 'успешно 2 · код 1: 1 · код 2: 1 · не дошли 1'],
    [[skipped('a'), done('b', 0, { code: null })], 'код -1: 1 · пропущено 1'],
    [[failed('a'), failed('b')], 'не дошли 2'],
  ])('summary of %o', (list, line) => expect(summaryLine(list as FleetResult[])).toBe(line));

  it('an entry shows its error, else the output and errors joined', () => {
    expect(resultText(failed('a', 'отказ'))).toBe('отказ');
    expect(resultText(done('a', 0, { stdout: 'out\n', stderr: 'err' }))).toBe('out\n\nerr');
    expect(resultText(done('a', 0, { stdout: 'out' }))).toBe('out');
  });

  it('reads events and answers as results', () => {
    expect(asResult({ serverId: 's', state: 'done', code: 0 })).toMatchObject({ serverId: 's', name: 's', state: 'done' });
    expect(asResult({ name: 'x' })).toBeNull();
    expect(asResult(null)).toBeNull();
  });
});

describe('report', () => {
  it('lists failed hosts first, then skipped, then the rest, each in list order', () => {
    const at = new Date(2026, 11, 15, 21, 40, 5);
    const text = reportText('uname -a', at, [
      done('ok1', 0, { stdout: 'Linux a\n\n' }),
      skipped('sk'),
      done('bad', 2, { stderr: 'oops\n' }),
      failed('down', 'Connection refused'),
      done('ok2', 0, { ms: undefined }),
    ]);
    expect(text).toBe(
      [
        'Команда: uname -a',
        `Время: ${at.toLocaleString('ru-RU')}`,
        'Хостов: 5',
        'Итог: успешно 2 · код 2: 1 · не дошли 1 · пропущено 1',
        '',
        '=== bad - код 2 · 10 мс',
        'oops',
        '',
        '=== down - не дошли · 5 мс',
        'Connection refused',
        '',
        '=== sk - пропущен',
        'прогон остановлен - к хосту не подключались',
        '',
        '=== ok1 - готово · 10 мс',
        'Linux a',
        '',
        '=== ok2 - готово',
        '',
      ].join('\n'),
    );
  });
});
