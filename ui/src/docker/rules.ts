// What the Docker tool decides, apart from painting: state and health words, short
// port texts, sizes for sorting, the search, the log buffer, which log events belong
// to a view, and whether an id may be typed into a shell.

export interface Container {
  id: string;
  name: string;
  image: string;
  state: string;
  status: string;
  ports: string;
  created: string;
}
export interface Stats {
  cpuPct?: string;
  memUsage?: string;
  memPct?: string;
  netIo?: string;
  blockIo?: string;
}
export interface ComposeProject {
  name: string;
  project?: string;
  composeFile: string;
  status: string;
}
export interface ComposeService {
  service: string;
  name: string;
  id: string;
  image?: string;
  state: string;
  status: string;
  ports: string;
}

export type RunState = 'run' | 'warn' | 'stop';

export function runState(state: string | undefined, status: string | undefined): RunState {
  const s = (state ?? '').toLowerCase();
  const t = (status ?? '').toLowerCase();
  if (s === 'running' || (s === '' && t.startsWith('up'))) return 'run';
  if (s === 'restarting' || s === 'starting' || t.includes('restarting') || t.includes('starting')) return 'warn';
  return 'stop';
}

export const STATE_COLOURS: Record<RunState, string> = { run: 'var(--green)', warn: 'var(--warn)', stop: 'var(--danger)' };

export function health(status: string | undefined): 'healthy' | 'unhealthy' | 'starting' | null {
  const t = (status ?? '').toLowerCase();
  if (t.includes('(unhealthy)')) return 'unhealthy';
  if (t.includes('(healthy)')) return 'healthy';
  if (t.includes('health: starting')) return 'starting';
  return null;
}

const MAPPED = /^\s*.*:([\d-]+)->([\d-]+)\/(\w+)\s*$/;
const BARE = /^\s*([\d-]+)\/(\w+)\s*$/;

/** "0.0.0.0:8080->80/tcp, :::8080->80/tcp, 53/udp" -> "8080 → 80, 53/udp"; "—" for nothing. */
export function shortPorts(ports: string | undefined): string {
  const out: string[] = [];
  for (const part of (ports ?? '').split(',')) {
    if (!part.trim()) continue;
    let text = part.trim();
    const m = MAPPED.exec(part);
    const b = BARE.exec(part);
    if (m) text = `${m[1]} → ${m[2]}${m[3] === 'tcp' ? '' : `/${m[3]}`}`;
    else if (b) text = `${b[1]}${b[2] === 'tcp' ? '' : `/${b[2]}`}`;
    if (!out.includes(text)) out.push(text);
  }
  return out.length ? out.join(', ') : '—';
}

/** The creation time without its zone: the part before the first " +". */
export const createdText = (created: string | undefined) => (created ?? '').split(' +')[0] || '—';

const UNITS: Record<string, number> = {
  b: 1,
  kb: 1e3,
  mb: 1e6,
  gb: 1e9,
  tb: 1e12,
  kib: 1024,
  mib: 1024 ** 2,
  gib: 1024 ** 3,
  tib: 1024 ** 4,
};

/** Bytes of one amount such as "1.2GiB" or "900MB"; null when it does not read. */
export function sizeBytes(text: string | undefined): number | null {
  const m = /^\s*([\d.]+)\s*([a-z]+)\s*$/i.exec(text ?? '');
  if (!m) return null;
  const unit = UNITS[m[2].toLowerCase()];
  const n = Number(m[1]);
  return unit === undefined || Number.isNaN(n) ? null : n * unit;
}
/** The used amount of "used / limit". */
export const memUsed = (memUsage: string | undefined) => (memUsage ?? '').split(' / ')[0].trim();
export const memBytes = (memUsage: string | undefined) => sizeBytes(memUsed(memUsage));
export function cpuNumber(cpuPct: string | undefined): number | null {
  const m = /^\s*([\d.]+)\s*%\s*$/.exec(cpuPct ?? '');
  return m ? Number(m[1]) : null;
}

export type SortKey = 'name' | 'id' | 'state' | 'cpu' | 'mem' | 'status' | 'ports';
export interface SortState {
  key: SortKey;
  dir: 'asc' | 'desc';
}
export const DEFAULT_SORT: SortState = { key: 'name', dir: 'asc' };
export const SORT_STORAGE_KEY = 'vornik.sort.docker';

export function nextSort(s: SortState, key: SortKey): SortState {
  if (s.key === key) return { key, dir: s.dir === 'asc' ? 'desc' : 'asc' };
  return { key, dir: key === 'cpu' || key === 'mem' ? 'desc' : 'asc' };
}

export function readSort(raw: string | null): SortState {
  try {
    const s = JSON.parse(raw ?? 'null');
    const keys: SortKey[] = ['name', 'id', 'state', 'cpu', 'mem', 'status', 'ports'];
    if (s && keys.includes(s.key) && (s.dir === 'asc' || s.dir === 'desc')) return s;
  } catch {
    // A damaged stored order falls back to the default.
  }
  return DEFAULT_SORT;
}

const collator = new Intl.Collator('ru', { numeric: true, sensitivity: 'base' });

export function sortContainers(rows: Container[], stats: Record<string, Stats>, s: SortState): Container[] {
  const sign = s.dir === 'asc' ? 1 : -1;
  const value = (c: Container): string | number | null => {
    if (s.key === 'cpu') return cpuNumber(stats[c.id]?.cpuPct);
    if (s.key === 'mem') return memBytes(stats[c.id]?.memUsage);
    return c[s.key] ?? '';
  };
  return rows
    .map((r, i) => ({ r, i, v: value(r) }))
    .sort((a, b) => {
      const ea = a.v === null || a.v === '';
      const eb = b.v === null || b.v === '';
      if (ea || eb) return ea === eb ? a.i - b.i : ea ? 1 : -1;
      const c = typeof a.v === 'number' && typeof b.v === 'number' ? a.v - b.v : collator.compare(String(a.v), String(b.v));
      return c !== 0 ? c * sign : a.i - b.i;
    })
    .map((e) => e.r);
}

export function searchContainers(rows: Container[], query: string): Container[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return rows;
  return rows.filter((c) => {
    const hay = [c.name, c.id, c.state, c.status, c.image, c.ports].map((f) => (f ?? '').toLowerCase());
    return words.every((w) => hay.some((f) => f.includes(w)));
  });
}

/** What CPU and MEM show: the figure, "…" while a running container's figures load, "—" otherwise. */
export function figure(c: Container, stats: Record<string, Stats> | null, which: 'cpu' | 'mem'): string {
  const s = stats?.[c.id];
  const v = which === 'cpu' ? s?.cpuPct : s?.memUsage ? memUsed(s.memUsage) : undefined;
  if (v) return v;
  return stats === null && runState(c.state, c.status) === 'run' ? '…' : '—';
}

export const LOADING_LOGS = 'Загрузка логов…';
export const LOG_LIMIT = 400_000;
export const LOG_KEEP = 350_000;

/** The followed text after one more chunk: the loading text is replaced, the buffer bounded. */
export function appendLog(text: string, chunk: string): string {
  const t = (text === LOADING_LOGS ? '' : text) + chunk;
  return t.length > LOG_LIMIT ? t.slice(t.length - LOG_KEEP) : t;
}

/** The text once the stream has answered: its `logs` when no chunk came, or the error. */
export function finalLog(text: string, answer: { ok?: boolean; logs?: string; error?: string } | null, error?: string): string {
  if (error !== undefined) return `Ошибка: ${error}`;
  if (answer && answer.ok === false) return `Ошибка: ${answer.error ?? ''}`;
  if (text !== LOADING_LOGS) return text;
  return answer?.logs || '(пусто)';
}

export interface LogEvent {
  sessionId?: string;
  containerId?: string;
  chunk?: string;
}
/** A container view takes its container's events (or those whose id begins with it); a Compose view every "compose:" one. */
export function eventMatches(e: LogEvent, sessionId: string, view: { containerId: string } | 'compose'): boolean {
  if (e.sessionId !== sessionId || typeof e.containerId !== 'string' || typeof e.chunk !== 'string') return false;
  if (view === 'compose') return e.containerId.startsWith('compose:');
  return view.containerId !== '' && e.containerId.startsWith(view.containerId);
}

/** The id may go into "docker exec -it {id} sh" only when the name rule holds. */
export const safeShellId = (id: string | undefined) => !!id && /^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(id);
export const shellCommand = (id: string) => `docker exec -it ${id} sh\n`;

/** "…/" and the last component of a compose-file path. */
export function shortFile(path: string | undefined): string {
  if (!path) return '';
  const parts = path.split('/').filter(Boolean);
  return parts.length > 1 ? `…/${parts[parts.length - 1]}` : path;
}

/** The folder above `path` inside a container ("/" stays "/"). */
export function parentPath(path: string): string {
  const parts = path.split('/').filter(Boolean);
  parts.pop();
  return '/' + parts.join('/');
}
export const childPath = (path: string, name: string) => (path.endsWith('/') ? path : path + '/') + name;

export type ContainerAction = 'start' | 'stop' | 'restart' | 'remove';
export const containerActions = (c: Container): ContainerAction[] =>
  runState(c.state, c.status) === 'run' ? ['restart', 'stop'] : ['start', 'remove'];
export const ACTION_LABELS: Record<ContainerAction, string> = { start: 'Start', stop: 'Stop', restart: 'Restart', remove: 'Remove' };
