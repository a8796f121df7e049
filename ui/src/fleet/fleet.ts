// The multi-server dialog's rules without any view: which servers are offered and
// how they group, the two settings, merging results, outcome words, the summary
// line, which hosts to repeat and the saved report.

import { NO_GROUP, connectionOf, groupOf, type ServerRecord } from '../servers/model';

export type FleetState = 'done' | 'failed' | 'skipped';

export interface FleetResult {
  serverId: string;
  name: string;
  state: FleetState;
  code?: number | null;
  stdout?: string;
  stderr?: string;
  truncated?: boolean;
  error?: string;
  ms?: number;
}

export interface FleetEvent {
  done: number;
  total: number;
  result: FleetResult;
}

export const CONCURRENCY_CHOICES = [1, 4, 8, 16, 32];
export const DEFAULT_CONCURRENCY = 4;
export const DEFAULT_TIMEOUT_SEC = 120;
export const REPORT_FILE = 'fleet-report.txt';

function held(v: unknown, dflt: number, max: number): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  if (!Number.isFinite(n)) return dflt;
  return Math.min(max, Math.max(1, Math.round(n)));
}

/** The setting `fleetConcurrency` as used: rounded and held to 1..64, 4 when unset. */
export const concurrencyOf = (v: unknown) => held(v, DEFAULT_CONCURRENCY, 64);
/** The setting `fleetTimeoutSec` as used: held to 1..3600, 120 when unset. */
export const timeoutOf = (v: unknown) => held(v, DEFAULT_TIMEOUT_SEC, 3600);
/** A number of the user's (not one of the choices) shows the field "Хостов". */
export const isCustomConcurrency = (n: number) => !CONCURRENCY_CHOICES.includes(n);

export interface ServerGroup {
  name: string;
  servers: ServerRecord[];
}

const byOrderThenName = (a: ServerRecord, b: ServerRecord) => {
  const oa = typeof a.order === 'number' ? a.order : Number.MAX_SAFE_INTEGER;
  const ob = typeof b.order === 'number' ? b.order : Number.MAX_SAFE_INTEGER;
  if (oa !== ob) return oa - ob;
  return String(a.name ?? '').localeCompare(String(b.name ?? ''), 'ru');
};

/** Servers a command can run on (not serial, telnet or raw), grouped; the ungrouped last. */
export function eligibleGroups(servers: ServerRecord[]): ServerGroup[] {
  const groups = new Map<string, ServerRecord[]>();
  for (const s of servers) {
    if (connectionOf(s) !== 'ssh') continue;
    const g = groupOf(s);
    const list = groups.get(g) ?? [];
    list.push(s);
    groups.set(g, list);
  }
  const named = [...groups.keys()].filter((g) => g !== '').sort((a, b) => a.localeCompare(b, 'ru'));
  const out: ServerGroup[] = named.map((g) => ({ name: g, servers: groups.get(g)!.sort(byOrderThenName) }));
  const loose = groups.get('');
  if (loose) out.push({ name: NO_GROUP, servers: loose.sort(byOrderThenName) });
  return out;
}

/** A newer result of a server replaces its older one in place; new servers go last. */
export function mergeResults(list: FleetResult[], incoming: FleetResult[]): FleetResult[] {
  const out = list.slice();
  for (const r of incoming) {
    const i = out.findIndex((x) => x.serverId === r.serverId);
    if (i >= 0) out[i] = r;
    else out.push(r);
  }
  return out;
}

export function outcomeWord(r: FleetResult): string {
  if (r.state === 'skipped') return 'пропущен';
  if (r.state === 'failed') return 'не дошли';
  if (r.code === 0) return 'готово';
  return `код ${r.code ?? -1}`;
}

/** Failed: not reached, or ran and ended with a code other than 0. */
export const isFailed = (r: FleetResult) => r.state === 'failed' || (r.state === 'done' && r.code !== 0);

export function summaryLine(results: FleetResult[]): string {
  if (!results.length) return 'нет результатов';
  let ok = 0;
  let failed = 0;
  let skipped = 0;
  const codes = new Map<number, number>();
  for (const r of results) {
    if (r.state === 'failed') failed++;
    else if (r.state === 'skipped') skipped++;
    else {
      const code = typeof r.code === 'number' ? r.code : -1;
      if (code === 0) ok++;
      else codes.set(code, (codes.get(code) ?? 0) + 1);
    }
  }
  const parts: string[] = [];
  if (ok) parts.push(`успешно ${ok}`);
  for (const code of [...codes.keys()].sort((a, b) => a - b)) parts.push(`код ${code}: ${codes.get(code)}`);
  if (failed) parts.push(`не дошли ${failed}`);
  if (skipped) parts.push(`пропущено ${skipped}`);
  return parts.join(' · ');
}

/** What an opened entry shows: the error, else the output and the errors joined by a line feed. */
export function resultText(r: FleetResult): string {
  if (r.error) return r.error;
  return [r.stdout ?? '', r.stderr ?? ''].filter((t) => t !== '').join('\n');
}

export const repeatIds = (results: FleetResult[]) => results.filter(isFailed).map((r) => r.serverId);

export const repeatQuestion = (command: string, n: number) => `Повторить «${command}» на ${n} серверах, где команда не удалась?`;

export const runQuestion = (command: string, n: number, concurrency: number) =>
  `Выполнить ${command} на ${n} серверах, по ${concurrency} одновременно?`;

export const progressLine = (e: FleetEvent | null) => (e ? `Выполняется ${e.done}/${e.total}` : '');

/** The saved report: a head, then the failed, the skipped and the rest, each in list order. */
export function reportText(command: string, startedAt: Date, results: FleetResult[]): string {
  const lines = [
    `Команда: ${command}`,
    `Время: ${startedAt.toLocaleString('ru-RU')}`,
    `Хостов: ${results.length}`,
    `Итог: ${summaryLine(results)}`,
    '',
  ];
  const rank = (r: FleetResult) => (isFailed(r) ? 0 : r.state === 'skipped' ? 1 : 2);
  const ordered = results.map((r, i) => ({ r, i })).sort((a, b) => rank(a.r) - rank(b.r) || a.i - b.i);
  for (const { r } of ordered) {
    const time = typeof r.ms === 'number' ? ` · ${r.ms} мс` : '';
    lines.push(`=== ${r.name} - ${outcomeWord(r)}${time}`);
    const text = resultText(r).trimEnd();
    if (text) lines.push(text);
    lines.push('');
  }
  return lines.join('\n');
}

/** Reads an event payload or an answer entry as a result; null when it is not one. */
export function asResult(v: unknown): FleetResult | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r.serverId !== 'string') return null;
  const state = r.state === 'done' || r.state === 'failed' || r.state === 'skipped' ? r.state : 'failed';
  return { ...(r as unknown as FleetResult), name: typeof r.name === 'string' ? r.name : r.serverId, state };
}
