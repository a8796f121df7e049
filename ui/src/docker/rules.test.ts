import { describe, expect, it } from 'vitest';
import {
  LOADING_LOGS,
  appendLog,
  createdText,
  eventMatches,
  figure,
  finalLog,
  health,
  memBytes,
  nextSort,
  parentPath,
  readSort,
  runState,
  safeShellId,
  searchContainers,
  shortFile,
  shortPorts,
  sortContainers,
  type Container,
} from './rules';

const c = (name: string, over: Partial<Container> = {}): Container => ({ id: name + 'id', name, image: 'img', state: 'running', status: 'Up 1 hour', ports: '', created: '', ...over });

describe('state and health words', () => {
  it.each([
    ['running', 'Up 3 hours', 'run'],
    ['', 'Up 2 minutes (healthy)', 'run'],
    ['', 'up 2 minutes', 'run'],
    ['restarting', 'Restarting (1) 3 seconds ago', 'warn'],
    ['', 'Up 1 s (health: starting)', 'run'],
    ['created', 'Created', 'stop'],
    ['exited', 'Exited (0) 5 hours ago', 'stop'],
    ['', 'Restarting (2)', 'warn'],
  ])('%s / %s -> %s', (s, t, want) => expect(runState(s, t)).toBe(want));
  it.each([
    ['Up 2 minutes (healthy)', 'healthy'],
    ['Up 2 minutes (unhealthy)', 'unhealthy'],
    ['Up 1 s (health: starting)', 'starting'],
    ['Up 1 s', null],
  ])('%s -> %s', (t, want) => expect(health(t)).toBe(want));
});

describe('ports and times', () => {
  it.each([
    ['0.0.0.0:8080->80/tcp, :::8080->80/tcp', '8080 → 80'],
    ['53/udp', '53/udp'],
    ['80/tcp', '80'],
    ['127.0.0.1:5000-5001->5000-5001/tcp, 53/udp', '5000-5001 → 5000-5001, 53/udp'],
    ['[::1]:9000->9000/sctp', '9000 → 9000/sctp'],
    ['', '—'],
  ])('%s -> %s', (p, want) => expect(shortPorts(p)).toBe(want));
  it('creation time without its zone', () => {
    expect(createdText('2026-12-15 18:00:01 +0000 UTC')).toBe('2026-12-15 18:00:01');
    expect(createdText('')).toBe('—');
  });
});

describe('sorting and search', () => {
  it.each([
    ['1.2GiB / 8GiB', 1.2 * 1024 ** 3],
    ['900MiB / 8GiB', 900 * 1024 ** 2],
    ['512kB / 1GB', 512e3],
    ['3B / 1GB', 3],
    ['x', null],
  ])('%s -> %s bytes', (m, want) => expect(memBytes(m)).toBe(want));
  it('MEM descending puts 1.2 GiB above 900 MiB; CPU by number; no figure last', () => {
    const rows = [c('a'), c('b'), c('n')];
    const stats = { aid: { cpuPct: '9.5%', memUsage: '900MiB / 8GiB' }, bid: { cpuPct: '10.1%', memUsage: '1.2GiB / 8GiB' } };
    const mem = nextSort({ key: 'name', dir: 'asc' }, 'mem');
    expect(mem).toEqual({ key: 'mem', dir: 'desc' });
    expect(sortContainers(rows, stats, mem).map((r) => r.name)).toEqual(['b', 'a', 'n']);
    expect(sortContainers(rows, stats, { key: 'cpu', dir: 'asc' }).map((r) => r.name)).toEqual(['a', 'b', 'n']);
    expect(sortContainers([c('web10'), c('web9')], {}, { key: 'name', dir: 'asc' }).map((r) => r.name)).toEqual(['web9', 'web10']);
  });
  it('a stored order that does not read falls back to name ascending', () => {
    expect(readSort('{"key":"cpu","dir":"desc"}')).toEqual({ key: 'cpu', dir: 'desc' });
    expect(readSort('{"key":"x","dir":"desc"}')).toEqual({ key: 'name', dir: 'asc' });
    expect(readSort('{broken')).toEqual({ key: 'name', dir: 'asc' });
  });
  it('every word must match a field', () => {
    const rows = [c('web', { image: 'nginx' }), c('db', { image: 'postgres', state: 'exited' })];
    expect(searchContainers(rows, 'nginx web').map((r) => r.name)).toEqual(['web']);
    expect(searchContainers(rows, 'EXITED').map((r) => r.name)).toEqual(['db']);
    expect(searchContainers(rows, 'web postgres')).toEqual([]);
  });
  it.each([
    [null, 'running', 'cpu', '…'],
    [null, 'exited', 'cpu', '—'],
    [{ webid: { cpuPct: '1.5%', memUsage: '10MiB / 1GiB' } }, 'running', 'mem', '10MiB'],
    [{}, 'running', 'cpu', '—'],
  ])('figure %#', (stats, state, which, want) => expect(figure(c('web', { state }), stats, which as 'cpu' | 'mem')).toBe(want));
});

describe('the log buffer', () => {
  it('replaces the loading text and keeps the last 350,000 once past 400,000', () => {
    expect(appendLog(LOADING_LOGS, 'a')).toBe('a');
    let t = LOADING_LOGS;
    for (let i = 0; i < 50; i++) t = appendLog(t, String(i % 10).repeat(10_000));
    expect(t.length).toBeLessThanOrEqual(400_000);
    const big = appendLog('x'.repeat(399_999), 'yy');
    expect(big.length).toBe(350_000);
    expect(big.endsWith('yy')).toBe(true);
  });
  it.each([
    [LOADING_LOGS, { ok: true, logs: 'tail' }, undefined, 'tail'],
    [LOADING_LOGS, { ok: true, logs: '' }, undefined, '(пусто)'],
    ['streamed', { ok: true, logs: 'tail' }, undefined, 'streamed'],
    ['streamed', { ok: false, error: 'Недопустимое имя' }, undefined, 'Ошибка: Недопустимое имя'],
    ['streamed', null, 'Сессия не подключена', 'Ошибка: Сессия не подключена'],
  ])('final text %#', (text, answer, error, want) => expect(finalLog(text, answer, error)).toBe(want));
  it.each([
    [{ sessionId: 's', containerId: 'abc123', chunk: 'x' }, { containerId: 'abc' }, true],
    [{ sessionId: 's', containerId: 'abc', chunk: 'x' }, { containerId: 'abc' }, true],
    [{ sessionId: 't', containerId: 'abc', chunk: 'x' }, { containerId: 'abc' }, false],
    [{ sessionId: 's', containerId: 'ab', chunk: 'x' }, { containerId: 'abc' }, false],
    [{ sessionId: 's', containerId: 'compose:/a.yml:web', chunk: 'x' }, 'compose', true],
    [{ sessionId: 's', containerId: 'abc', chunk: 'x' }, 'compose', false],
    [{ sessionId: 's', containerId: 'abc' }, { containerId: 'abc' }, false],
  ] as const)('event %#', (e, view, want) => expect(eventMatches(e, 's', view as never)).toBe(want));
});

describe('shell ids and paths', () => {
  it.each([
    ['3f2a9c1b7d4e', true],
    ['shop_web_1', true],
    ['web;rm -rf /', false],
    ['$(reboot)', false],
    ['-x', false],
    ['веб', false],
    ['', false],
  ])('%s may be typed: %s', (id, want) => expect(safeShellId(id)).toBe(want));
  it('paths', () => {
    expect(parentPath('/a/b/')).toBe('/a');
    expect(parentPath('/a')).toBe('/');
    expect(parentPath('/')).toBe('/');
    expect(shortFile('/srv/shop/compose.yaml')).toBe('…/compose.yaml');
    expect(shortFile('')).toBe('');
  });
});
