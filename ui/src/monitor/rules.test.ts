import { describe, expect, it } from 'vitest';
import {
  canKill, chartSeries, classifyLine, cleanLogText, effectiveThresholds, errorReport, failedServicesText, filterServices,
  formatBytes, formatKb, formatRate, formatUptime, historyRates, historyWithSnapshot, levelOf, loadWord, nextSort, rate, scaleTop, searchRows,
  serviceActions, sortRows, tunnelState, tunnelText, verdict, DEFAULT_THRESHOLDS, type ProcessRow, type Sample, type Snapshot,
} from './rules';
import { themeColours } from './Chart';

const th = DEFAULT_THRESHOLDS;
const snap = (o: Partial<Snapshot>): Snapshot => ({ ok: true, cores: 4, memTotalKb: 100, memUsedKb: 10, diskPct: 10, load: [0, 0, 0], ...o });
const run = (minutes: number, cpu: number, step = 30_000, from = 0): Sample[] =>
  Array.from({ length: Math.floor((minutes * 60_000) / step) + 1 }, (_, i) => ({ t: from + i * step, cpu, mem: 0, disk: 0, cores: 1 }));

describe('thresholds', () => {
  it.each([
    [[{ cpu: { bad: 50 } }], { warn: 50, bad: 50 }],
    [[{ cpu: { warn: 70 } }, { cpu: { warn: Number.NaN, bad: 95 } }], { warn: 70, bad: 95 }],
    [[null, 'x', { cpu: 3 }], { warn: 60, bad: 85 }],
  ])('overlays %j give %j', (overlays, cpu) => {
    expect(effectiveThresholds(...overlays).cpu).toEqual(cpu);
  });
  it.each([[85, 'bad'], [60, 'warn'], [59.9, 'ok']] as const)('cpu %d is %s', (v, l) => expect(levelOf(v, th.cpu)).toBe(l));
});

describe('verdict', () => {
  it('needs a good snapshot', () => {
    expect(verdict(null, [], th).label).toBe('Нет данных');
    expect(verdict({ ok: false, error: 'x' }, [], th).level).toBe('unknown');
  });
  it('counts a processor run of five minutes or more, broken by a gap over 90 s', () => {
    expect(verdict(snap({}), run(4, 70), th).reasons).toEqual([]);
    const gapped = [...run(3, 70), ...run(3, 70, 30_000, 3 * 60_000 + 120_000)];
    expect(verdict(snap({}), gapped, th).reasons).toEqual([]);
    const six = verdict(snap({}), run(6, 90), th);
    expect(six.reasons).toEqual([{ level: 'bad', text: 'процессор выше 85% уже 6 мин', tool: 'processes' }]);
    expect(verdict(snap({}), run(6, 70), th).reasons[0].text).toBe('процессор выше 60% уже 6 мин');
  });
  it('orders bad reasons first and words the failed services', () => {
    const v = verdict(snap({ memUsedKb: 70, failedServices: 1, volumes: [{ mount: '/data', usePct: 80, sizeKb: 1, usedKb: 1 }] }), [], th);
    expect(v.level).toBe('bad');
    expect(v.label).toBe('Плохо');
    expect(v.reasons.map((r) => r.text)).toEqual(['1 служба упала', 'память занята на 70%', 'том /data заполнен на 80%']);
  });
  it('reads the load against the cores, never on Windows', () => {
    expect(verdict(snap({ load: [0, 3.6, 0] }), [], th).reasons[0].text).toBe('занято 3.6 из 4 ядер в среднем за 5 мин');
    expect(verdict(snap({ load: [0, 3.6, 0], platform: 'windows' }), [], th).reasons).toEqual([]);
    expect(verdict(snap({}), [], th)).toEqual({ level: 'ok', label: 'Норма', reasons: [] });
  });
  it.each([[21, '21 служба упала'], [12, '12 служб упало'], [23, '23 службы упали'], [5, '5 служб упало'], [111, '111 служб упало']])(
    '%d failed services', (n, text) => expect(failedServicesText(n)).toBe(text));
});

describe('rates and formats', () => {
  it('derives rates only over more than 0.2 s', () => {
    expect(rate({ bytes: 100, t: 0 }, { bytes: 300, t: 2000 })).toBe(100);
    expect(rate({ bytes: 100, t: 0 }, { bytes: 50, t: 2000 })).toBe(0);
    expect(rate({ bytes: 100, t: 0 }, { bytes: 300, t: 200 })).toBeNull();
    expect(rate(null, { bytes: 1, t: 1 })).toBeNull();
  });
  it('skips falling counters in the history', () => {
    const h: Sample[] = [0, 1000, 2000, 3000].map((t, i) => ({ t, cpu: 0, mem: 0, disk: 0, cores: 1, rx: [0, 100, 50, 150][i] }));
    expect(historyRates(h, 'rx')).toEqual([{ t: 1000, v: 100 }, { t: 3000, v: 100 }]);
  });
  it.each([
    [formatBytes(1023), '1023 Б'], [formatBytes(1536), '1.5 КБ'], [formatBytes(5 * 1024 ** 3), '5.00 ГБ'], [formatRate(300), '300 Б/с'],
    [formatRate(2 * 1024 ** 3), '2.00 ГБ/с'], [formatKb(512 * 1024), '512 МБ'], [formatKb(1536 * 1024), '1.5 ГБ'],
    [formatUptime(90061), '1 д 1 ч'], [formatUptime(3660), '1 ч 1 м'], [formatUptime(59), '0 м'],
    [loadWord(0.49), 'легко'], [loadWord(0.84), 'умеренно'], [loadWord(0.99), 'напряжённо'], [loadWord(1), 'перегруз'],
  ])('%s = %s', (got, want) => expect(got).toBe(want));
  it('breaks chart lines over 90 s gaps and scales to the hour', () => {
    const [xs, ys] = chartSeries([{ t: 0, v: 1 }, { t: 1_000_000, v: 2 }, { t: 1_030_000, v: 3 }, { t: 1_200_000, v: 4 }], 1_200_000);
    expect(ys).toEqual([1, null, 2, 3, null, 4]);
    expect(xs.length).toBe(6);
    expect(chartSeries([{ t: 0, v: 1 }], HOUR + 1)[1]).toEqual([]);
    expect(scaleTop([null, 2], false)).toBeCloseTo(2.3);
    expect(scaleTop([0.1], false)).toBe(1);
    expect(scaleTop([5], true)).toBe(100);
  });
});
const HOUR = 3_600_000;

describe('log lines', () => {
  it.each([
    ['2024-01-01T10:00:00 level=warn disk almost full', 'warn'],
    ['sshd[1]: connection refused by peer', 'err'],
    ['INFORMATION only', null],
    ['[ERROR] boom', 'err'],
    ['"DEBUG" tick', 'debug'],
    ['kernel: (notice) x', 'info'],
    ['Ошибка записи', 'err'],
    ['предупреждение: мало места', 'warn'],
    ['all good', null],
  ])('%s → %s', (line, cls) => expect(classifyLine(line)).toBe(cls));
  it('drops terminal sequences and carriage returns', () => {
    expect(cleanLogText('\x1b[1;31mred\x1b[0m\r\nnext\rlast\n')).toEqual(['red', 'next', 'last']);
    expect(cleanLogText('')).toEqual([]);
  });
  it('reports error lines, or says there were none', () => {
    const now = new Date('2026-12-15T16:45:12.000Z');
    const r = errorReport(['ok', 'an error here'], { title: 'Логи хоста', host: 'h1', now });
    expect(r.name).toBe('vornik-errors-2026-12-15-16-45.txt');
    expect(r.text).toBe(
      '# Vornik - отчёт по ошибкам\n# Логи хоста\n# Хост: h1\n# Сформирован: 2026-12-15T16:45:12.000Z\n# Строк в источнике: 2\n# Строк с ошибками: 1\n\nan error here');
    expect(errorReport(['fine'], { now }).text.endsWith('\n\n(ошибок не найдено в доступном фрагменте лога)\n')).toBe(true);
  });
});

describe('process table', () => {
  const rows: ProcessRow[] = [
    { pid: 12, user: 'root', cpu: 1, mem: null, stat: 'S', cmd: 'cron' },
    { pid: 3, user: 'www', cpu: 5, mem: 2, stat: 'R', cmd: 'nginx' },
    { pid: 120, user: 'root', cpu: 5, mem: 9, stat: 'S', cmd: 'proc10' },
    { pid: 7, user: 'root', cpu: null, mem: 1, stat: 'S', cmd: 'proc9' },
  ];
  it('keeps empty values last both ways and equal rows in order', () => {
    expect(sortRows(rows, { key: 'mem', dir: 'desc' }).map((r) => r.pid)).toEqual([120, 3, 7, 12]);
    expect(sortRows(rows, { key: 'mem', dir: 'asc' }).map((r) => r.pid)).toEqual([7, 3, 120, 12]);
    expect(sortRows(rows, { key: 'cpu', dir: 'desc' }).map((r) => r.pid)).toEqual([3, 120, 12, 7]);
    expect(sortRows(rows, { key: 'cmd', dir: 'asc' }).map((r) => r.cmd)).toEqual(['cron', 'nginx', 'proc9', 'proc10']);
  });
  it('switches sort direction and first directions', () => {
    expect(nextSort({ key: 'cpu', dir: 'desc' }, 'cpu')).toEqual({ key: 'cpu', dir: 'asc' });
    expect(nextSort({ key: 'cpu', dir: 'desc' }, 'mem')).toEqual({ key: 'mem', dir: 'desc' });
    expect(nextSort({ key: 'cpu', dir: 'desc' }, 'user')).toEqual({ key: 'user', dir: 'asc' });
  });
  it('needs every word of the query', () => {
    expect(searchRows(rows, 'root 12').map((r) => r.pid)).toEqual([12, 120]);
    expect(searchRows(rows, '  ').length).toBe(4);
  });
  it.each([[0, false], [1, false], [2, true]])('kill offered for pid %d: %s', (pid, ok) => expect(canKill(pid)).toBe(ok));
});

describe('services and tunnels', () => {
  it('offers start for stopped and failed services', () => {
    expect(serviceActions({ name: 'a', active: 'active', sub: 'running', desc: '' })).toEqual(['restart', 'stop']);
    expect(serviceActions({ name: 'a', active: 'inactive', sub: 'dead', desc: '' })).toEqual(['start']);
    expect(serviceActions({ name: 'a', active: 'failed', sub: 'failed', desc: '' })).toEqual(['start']);
    expect(filterServices([{ name: 'ssh', active: 'active', sub: 'running', desc: 'OpenBSD' }], 'openbsd').length).toBe(1);
  });
  it('describes tunnels and their states', () => {
    expect(tunnelText({ id: 'a', type: 'local', localPort: 8080, remoteHost: 'db', remotePort: 5432 })).toBe('127.0.0.1:8080 → db:5432');
    expect(tunnelText({ id: 'b', type: 'remote', localPort: 3000, remotePort: 9000 })).toBe('сервер:9000 → :3000');
    expect(tunnelText({ id: 'c', type: 'dynamic', localPort: 1080 })).toBe('SOCKS5 :1080');
    expect(tunnelState({ active: true }, true)).toBe('active');
    expect(tunnelState({ error: 'x' }, true)).toBe('error');
    expect(tunnelState(undefined, true)).toBe('opening');
    expect(tunnelState({ active: false }, false)).toBe('idle');
  });
});

describe('charts and gauges of one moment', () => {
  const h = (t: number, cpu: number): Sample => ({ t, cpu, mem: 10, disk: 20, cores: 4, load: 0.5 });
  const snap = (t: number | undefined, cpu: number): Snapshot => ({ ok: true, t, cpuPct: cpu, cores: 4, memTotalKb: 100, memUsedKb: 50, diskPct: 30, load: [2, 1, 1] });
  it.each<[string, Sample[], Snapshot | null, [number, number][]]>([
    ['the snapshot newer than the history ends the series', [h(1000, 99), h(4000, 98)], snap(7000, 11), [[1000, 99], [4000, 98], [7000, 11]]],
    ['the snapshot that is the history\'s last point adds nothing', [h(1000, 99), h(4000, 11)], snap(4000, 11), [[1000, 99], [4000, 11]]],
    ['history newer than the snapshot waits for the next snapshot', [h(1000, 99), h(4000, 11), h(7000, 50)], snap(4000, 11), [[1000, 99], [4000, 11]]],
    ['a snapshot without a time leaves the history', [h(1000, 99)], snap(undefined, 11), [[1000, 99]]],
    ['no snapshot leaves the history', [h(1000, 99)], null, [[1000, 99]]],
  ])('%s', (_n, history, s, want) => {
    expect(historyWithSnapshot(history, s).map((p) => [p.t, p.cpu])).toEqual(want);
  });
  it('the added point carries memory, disk, load and cores as the history does', () => {
    expect(historyWithSnapshot([], snap(5, 7))).toEqual([{ t: 5, cpu: 7, mem: 50, disk: 30, cores: 4, load: 2 }]);
  });
});

describe('chart colours', () => {
  it('are the theme variables as plain values, with fallbacks for a page without a theme', () => {
    const vars: Record<string, string> = { '--accent': ' #79c0ff', '--warn': '#d29922', '--danger': '#f85149', '--muted': '#8b949e', '--fg-rgb': '201, 209, 217' };
    expect(themeColours((n) => vars[n] ?? '')).toEqual({ line: '#79c0ff', warn: '#d29922', bad: '#f85149', text: '#8b949e', grid: 'rgba(201, 209, 217, 0.14)' });
    expect(themeColours(() => '').line).toBe('#7aa2f7');
  });
});
