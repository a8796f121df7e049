// The monitoring views' rules, no DOM or React: thresholds and the health verdict,
// rates and formats, log line classes, the process table's sort and search, and the
// error report. The views only paint what these give.
import { sizeText, speedText } from '../app/units';

export type Level = 'ok' | 'warn' | 'bad';
export type Measure = 'cpu' | 'mem' | 'disk' | 'load';
export interface Pair {
  warn: number;
  bad: number;
}
export type Thresholds = Record<Measure, Pair>;

export const DEFAULT_THRESHOLDS: Thresholds = {
  cpu: { warn: 60, bad: 85 },
  mem: { warn: 60, bad: 85 },
  disk: { warn: 75, bad: 90 },
  load: { warn: 0.7, bad: 1 },
};

const MEASURES: Measure[] = ['cpu', 'mem', 'disk', 'load'];

/** The defaults overlaid by each overlay in turn; warn never above bad. */
export function effectiveThresholds(...overlays: unknown[]): Thresholds {
  const out: Thresholds = JSON.parse(JSON.stringify(DEFAULT_THRESHOLDS));
  for (const o of overlays) {
    if (!o || typeof o !== 'object') continue;
    for (const m of MEASURES) {
      const p = (o as Record<string, unknown>)[m];
      if (!p || typeof p !== 'object') continue;
      const { warn, bad } = p as Record<string, unknown>;
      if (typeof warn === 'number' && Number.isFinite(warn)) out[m].warn = warn;
      if (typeof bad === 'number' && Number.isFinite(bad)) out[m].bad = bad;
    }
  }
  for (const m of MEASURES) out[m].warn = Math.min(out[m].warn, out[m].bad);
  return out;
}

export function levelOf(value: number, p: Pair): Level {
  if (value >= p.bad) return 'bad';
  if (value >= p.warn) return 'warn';
  return 'ok';
}

export interface Volume {
  mount: string;
  sizeKb: number;
  usedKb: number;
  usePct: number;
}

export interface Snapshot {
  ok?: boolean;
  error?: string;
  cpuPct?: number;
  cores?: number;
  memTotalKb?: number;
  memUsedKb?: number;
  diskPct?: number;
  diskLabel?: string;
  volumes?: Volume[];
  load?: (number | null)[];
  uptimeSec?: number;
  os?: string;
  kernel?: string;
  procCount?: number;
  netIface?: string;
  netRxBytes?: number;
  netTxBytes?: number;
  failedServices?: number;
  dockerAvailable?: boolean;
  dockerRunning?: number;
  dockerStopped?: number;
  /** A docker client is there but its daemon did not answer. */
  dockerUnreachable?: boolean;
  platform?: string;
  /** The time of the history point this snapshot is (ms), when it is one. */
  t?: number;
}

export interface Sample {
  t: number;
  cpu: number;
  mem: number;
  disk: number;
  load?: number | null;
  cores: number;
  rx?: number;
  tx?: number;
}

export interface Reason {
  level: Level;
  text: string;
  tool?: 'processes' | 'services';
}

export interface Verdict {
  level: Level | 'unknown';
  label: string;
  reasons: Reason[];
}

const LABELS = { ok: 'Норма', warn: 'Внимание', bad: 'Плохо', unknown: 'Нет данных' } as const;

/** Word form for a count: [one, few, many]. */
export function plural(n: number, forms: [string, string, string]): string {
  const m10 = n % 10;
  const m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return forms[0];
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return forms[1];
  return forms[2];
}

export function failedServicesText(n: number): string {
  return `${n} ${plural(n, ['служба упала', 'службы упали', 'служб упало'])}`;
}

export function memPct(s: Snapshot): number {
  const total = s.memTotalKb ?? 0;
  return total > 0 ? ((s.memUsedKb ?? 0) / total) * 100 : 0;
}

export function verdict(snapshot: Snapshot | null, history: Sample[], th: Thresholds): Verdict {
  if (!snapshot || !snapshot.ok) return { level: 'unknown', label: LABELS.unknown, reasons: [] };
  const reasons: Reason[] = [];
  const windows = snapshot.platform === 'windows';
  // Processor: the newest unbroken run of samples at or above warn.
  let i = history.length - 1;
  let minCpu = Infinity;
  let oldest = -1;
  while (i >= 0 && history[i].cpu >= th.cpu.warn) {
    if (oldest >= 0 && history[oldest].t - history[i].t > 90_000) break;
    minCpu = Math.min(minCpu, history[i].cpu);
    oldest = i;
    i--;
  }
  if (oldest >= 0) {
    const span = history[history.length - 1].t - history[oldest].t;
    if (span >= 300_000) {
      const bad = minCpu >= th.cpu.bad;
      reasons.push({
        level: bad ? 'bad' : 'warn',
        text: `процессор выше ${bad ? th.cpu.bad : th.cpu.warn}% уже ${Math.floor(span / 60_000)} мин`,
        tool: 'processes',
      });
    }
  }
  const mp = memPct(snapshot);
  const ml = levelOf(mp, th.mem);
  if (ml !== 'ok') reasons.push({ level: ml, text: `память занята на ${Math.round(mp)}%`, tool: 'processes' });
  const cores = snapshot.cores ?? 0;
  if (!windows && cores > 0) {
    const l5 = (snapshot.load?.[1] ?? 0) / cores;
    const ll = levelOf(l5, th.load);
    if (ll !== 'ok')
      reasons.push({ level: ll, text: `занято ${(snapshot.load?.[1] ?? 0).toFixed(1)} из ${cores} ядер в среднем за 5 мин`, tool: 'processes' });
  }
  const vols = snapshot.volumes?.length
    ? snapshot.volumes
    : [{ mount: snapshot.diskLabel || '/', usePct: snapshot.diskPct ?? 0, sizeKb: 0, usedKb: 0 }];
  for (const v of vols) {
    const vl = levelOf(v.usePct, th.disk);
    if (vl !== 'ok') reasons.push({ level: vl, text: `том ${v.mount} заполнен на ${v.usePct}%` });
  }
  const failed = snapshot.failedServices ?? 0;
  if (failed > 0) reasons.push({ level: 'bad', text: failedServicesText(failed), tool: 'services' });
  const ordered = [...reasons.filter((r) => r.level === 'bad'), ...reasons.filter((r) => r.level !== 'bad')];
  const level: Level = ordered.some((r) => r.level === 'bad') ? 'bad' : ordered.length ? 'warn' : 'ok';
  return { level, label: LABELS[level], reasons: ordered };
}

/**
 * The charts' samples for a shown snapshot: the history up to the snapshot's own point,
 * ending with that point, so the charts' newest values are the gauges' values. The
 * history is fetched less often than the snapshot; a snapshot without a time (or none)
 * leaves the history as it is.
 */
export function historyWithSnapshot(history: Sample[], snap: Snapshot | null): Sample[] {
  if (!snap || !snap.ok || typeof snap.t !== 'number') return history;
  const t = snap.t;
  const upTo = history.filter((h) => h.t <= t);
  if (upTo.length && upTo[upTo.length - 1].t === t) return upTo;
  const cores = snap.cores && snap.cores >= 1 ? snap.cores : 1;
  const load = snap.platform !== 'windows' && typeof snap.load?.[0] === 'number' ? snap.load[0] : undefined;
  const point: Sample = { t, cpu: snap.cpuPct ?? 0, mem: memPct(snap), disk: snap.diskPct ?? 0, cores };
  if (load !== undefined) point.load = load;
  if (snap.netRxBytes !== undefined) point.rx = snap.netRxBytes;
  if (snap.netTxBytes !== undefined) point.tx = snap.netTxBytes;
  return [...upTo, point];
}

/** Bytes per second between two counters; null when either is missing or too close in time. */
export function rate(prev: { bytes?: number; t: number } | null, next: { bytes?: number; t: number }): number | null {
  if (!prev || prev.bytes === undefined || next.bytes === undefined) return null;
  const secs = (next.t - prev.t) / 1000;
  if (!(secs > 0.2)) return null;
  return Math.max(0, (next.bytes - prev.bytes) / secs);
}

/** Rates between neighbouring samples; falling counters and zero spans are skipped. */
export function historyRates(h: Sample[], key: 'rx' | 'tx'): { t: number; v: number }[] {
  const out: { t: number; v: number }[] = [];
  for (let i = 1; i < h.length; i++) {
    const a = h[i - 1][key];
    const b = h[i][key];
    const dt = (h[i].t - h[i - 1].t) / 1000;
    if (a === undefined || b === undefined || dt <= 0 || b < a) continue;
    out.push({ t: h[i].t, v: (b - a) / dt });
  }
  return out;
}

export const formatBytes = sizeText;
export const formatRate = speedText;

export function formatKb(kb: number): string {
  const mb = kb / 1024;
  if (mb < 1024) return `${Math.round(mb)} МБ`;
  return `${(mb / 1024).toFixed(1)} ГБ`;
}

export function formatUptime(sec: number): string {
  const d = Math.floor(sec / 86400);
  const h = Math.floor((sec % 86400) / 3600);
  const m = Math.floor((sec % 3600) / 60);
  if (d >= 1) return `${d} д ${h} ч`;
  if (sec >= 3600) return `${h} ч ${m} м`;
  return `${m} м`;
}

export function loadWord(perCore: number): string {
  if (perCore < 0.5) return 'легко';
  if (perCore < 0.85) return 'умеренно';
  if (perCore < 1) return 'напряжённо';
  return 'перегруз';
}

export const HOUR_MS = 3_600_000;
export const GAP_MS = 90_000;

/** Chart series of the last hour: x in seconds, a null point where two samples lie over 90 s apart. */
export function chartSeries(points: { t: number; v: number }[], now: number): [number[], (number | null)[]] {
  const xs: number[] = [];
  const ys: (number | null)[] = [];
  let prev: number | null = null;
  for (const p of points) {
    if (p.t < now - HOUR_MS) continue;
    if (prev !== null && p.t - prev > GAP_MS) {
      xs.push((prev + 1) / 1000);
      ys.push(null);
    }
    xs.push(p.t / 1000);
    ys.push(p.v);
    prev = p.t;
  }
  return [xs, ys];
}

/** The top of a chart's scale: 100 for percentages, else 1.15 times the largest value (at least 1). */
export function scaleTop(values: (number | null)[], percent: boolean): number {
  if (percent) return 100;
  let max = 0;
  for (const v of values) if (v !== null && v > max) max = v;
  return Math.max(1, max * 1.15);
}

// ---- logs ----

// The log rules are shared with the Docker views; they live beside the log view.
export { classifyLine, cleanLogText, errorReport, filterLines } from '../shared/logLines';
export type { LineClass } from '../shared/logLines';

// ---- processes ----

export interface ProcessRow {
  pid: number;
  user: string;
  cpu: number | null;
  mem: number | null;
  stat: string;
  cmd: string;
}
export type SortKey = 'pid' | 'user' | 'cpu' | 'mem' | 'stat' | 'cmd';
export interface SortState {
  key: SortKey;
  dir: 'asc' | 'desc';
}
export const DEFAULT_SORT: SortState = { key: 'cpu', dir: 'desc' };

export function nextSort(s: SortState, key: SortKey): SortState {
  if (s.key === key) return { key, dir: s.dir === 'asc' ? 'desc' : 'asc' };
  return { key, dir: key === 'cpu' || key === 'mem' ? 'desc' : 'asc' };
}

const collator = new Intl.Collator('ru', { numeric: true, sensitivity: 'base' });

function isEmpty(v: unknown): boolean {
  return v === null || v === undefined || v === '' || (typeof v === 'number' && Number.isNaN(v));
}

export function sortRows<T extends ProcessRow>(rows: T[], s: SortState): T[] {
  const sign = s.dir === 'asc' ? 1 : -1;
  return rows
    .map((r, i) => ({ r, i }))
    .sort((a, b) => {
      const x = a.r[s.key];
      const y = b.r[s.key];
      const ex = isEmpty(x);
      const ey = isEmpty(y);
      if (ex || ey) return ex === ey ? a.i - b.i : ex ? 1 : -1;
      const c = typeof x === 'number' && typeof y === 'number' ? x - y : collator.compare(String(x), String(y));
      return c !== 0 ? c * sign : a.i - b.i;
    })
    .map((e) => e.r);
}

export function searchRows<T extends ProcessRow>(rows: T[], query: string): T[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return rows;
  return rows.filter((r) => {
    const hay = [String(r.pid), r.user, r.stat, r.cmd].map((f) => (f ?? '').toLowerCase());
    return words.every((w) => hay.some((f) => f.includes(w)));
  });
}

export const PROCESS_LIMIT = 2000;
export const processLimitNote = (n: number) =>
  n >= PROCESS_LIMIT
    ? `Показаны первые ${PROCESS_LIMIT} процессов по загрузке процессора - остальные на сервере есть, но сюда не пришли.`
    : null;

export const canKill = (pid: number) => pid !== 0 && pid !== 1;

// ---- services ----

export interface ServiceRow {
  name: string;
  active: string;
  sub: string;
  desc: string;
}

export function filterServices<T extends ServiceRow>(rows: T[], query: string): T[] {
  const q = query.toLowerCase();
  if (!q) return rows;
  return rows.filter((r) => [r.name, r.desc, r.active, r.sub].some((f) => (f ?? '').toLowerCase().includes(q)));
}

export type ServiceAction = 'start' | 'stop' | 'restart';
export function serviceActions(r: ServiceRow): ServiceAction[] {
  return r.active === 'active' ? ['restart', 'stop'] : ['start'];
}
export const ACTION_VERBS: Record<ServiceAction, string> = { start: 'Запустить', stop: 'Остановить', restart: 'Перезапустить' };
export const isFailed = (r: ServiceRow) => r.active === 'failed' || r.sub === 'failed';

// ---- tunnels ----

export interface TunnelDef {
  id: string;
  type: 'local' | 'remote' | 'dynamic';
  localPort?: number;
  remoteHost?: string;
  remotePort?: number;
}

export function tunnelText(t: TunnelDef): string {
  if (t.type === 'remote') return `сервер:${t.remotePort} → :${t.localPort}`;
  if (t.type === 'dynamic') return `SOCKS5 :${t.localPort}`;
  return `127.0.0.1:${t.localPort} → ${t.remoteHost}:${t.remotePort}`;
}
export const tunnelLetter = (t: TunnelDef) => (t.type === 'remote' ? 'R' : t.type === 'dynamic' ? 'D' : 'L');

export type TunnelState = 'active' | 'error' | 'opening' | 'idle';
export function tunnelState(s: { active?: boolean; error?: string | null } | undefined, opening: boolean): TunnelState {
  if (s?.active) return 'active';
  if (s?.error) return 'error';
  if (opening) return 'opening';
  return 'idle';
}
export const TUNNEL_TIPS: Record<Exclude<TunnelState, 'error'>, string> = {
  active: 'Активен',
  opening: 'Открывается…',
  idle: 'Неактивен',
};
