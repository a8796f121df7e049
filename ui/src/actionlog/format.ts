// How the action log viewer words records, its status lines and the chain
// check. The dialog only reads; everything here is pure.
import { wordForm } from '../tabs/profiles';

export interface ActionRecord {
  seq?: number;
  t?: string;
  actor?: { user?: string; machine?: string } | null;
  server?: { id?: string; name?: string; host?: string; port?: number; user?: string } | null;
  action?: string;
  detail?: Record<string, unknown> | null;
  ok?: boolean;
  error?: string | null;
}

export const LIST_LIMIT = 2000;
export const SHOWN_LIMIT = 500;

export const CAPTIONS: Record<string, string> = {
  'app.start': 'Запуск Vornik',
  'journal.enabled': 'Журнал включён',
  'journal.disabled': 'Журнал выключен',
  'ssh.connect': 'Подключение',
  'ssh.disconnect': 'Отключение',
  'terminal.line': 'Строка в терминале',
  'file.mkdir': 'Создан каталог',
  'file.remove': 'Удаление',
  'file.rename': 'Переименование',
  'file.chmod': 'Права доступа',
  'file.save': 'Сохранение файла',
  'file.upload': 'Заливка',
  'file.download': 'Скачивание',
  'file.edit': 'Внешний редактор',
  'file.edit.upload': 'Правка залита',
  'docker.action': 'Контейнер',
  'docker.compose': 'Compose',
  'process.kill': 'Завершение процесса',
  'service.action': 'Служба',
  'db.open': 'Подключение к базе',
  'db.query': 'Запрос к базе',
  'fleet.exec': 'Fleet',
  'task.run': 'Задача',
  'tunnel.open': 'Туннель',
  'rdp.open': 'RDP',
  'vnc.open': 'VNC',
};

export function caption(action: string | undefined): string {
  const a = action ?? '';
  return Object.prototype.hasOwnProperty.call(CAPTIONS, a) ? CAPTIONS[a] : a;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "YYYY-MM-DD HH:MM:SS" in local time; an unreadable time is shown as it came. */
export function formatTime(t: string | undefined): string {
  if (!t) return '';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return t;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function serverText(s: ActionRecord['server']): string {
  if (!s) return '';
  let where = '';
  if (s.host) {
    where = s.user ? `${s.user}@${s.host}` : s.host;
    if (typeof s.port === 'number' && s.port !== 22) where += `:${s.port}`;
  } else if (s.user) where = s.user;
  if (s.name) return where ? `${s.name} (${where})` : s.name;
  return where || s.id || '';
}

const LEADING_KEYS = ['command', 'query', 'path', 'remotePath', 'from', 'task', 'container', 'name', 'pid'];

function valueText(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (Array.isArray(v)) return v.map(valueText).filter(Boolean).join(', ');
  if (typeof v === 'object') return objectText(v as Record<string, unknown>);
  return String(v);
}

/**
 * A nested value (the start-up record's policy, say) as "key: value" pairs
 * rather than JSON; keys that hold nothing (false, empty) are left out, as
 * they say nothing a reader looks for.
 */
function objectText(o: Record<string, unknown>): string {
  const parts: string[] = [];
  for (const [k, raw] of Object.entries(o)) {
    if (raw === false || raw === null || raw === undefined || raw === '') continue;
    if (Array.isArray(raw) && raw.length === 0) continue;
    const v = valueText(raw);
    if (!v) continue;
    parts.push(typeof raw === 'object' && !Array.isArray(raw) ? `${k} (${v})` : `${k}: ${v}`);
  }
  return parts.join(', ');
}

export function detailText(action: string | undefined, detail: ActionRecord['detail']): string {
  const d = detail && typeof detail === 'object' ? detail : {};
  if (action === 'terminal.line') {
    if (typeof d.hidden === 'string' && d.hidden) return d.hidden;
    const line = typeof d.line === 'string' ? d.line : '';
    if (d.edited) {
      return line
        ? `${line} (строку дописал или заменил сервер - здесь набранное с клавиатуры)`
        : '(команда из истории или автодополнения - текст неизвестен)';
    }
    return line;
  }
  const parts: string[] = [];
  for (const k of LEADING_KEYS) {
    const v = valueText(d[k]);
    if (!v) continue;
    if (k === 'from' && valueText(d.to)) parts.push(`${v} → ${valueText(d.to)}`);
    else parts.push(v);
  }
  for (const [k, raw] of Object.entries(d)) {
    if (LEADING_KEYS.includes(k)) continue;
    if (k === 'to' && valueText(d.from)) continue;
    if (Array.isArray(raw)) {
      parts.push(`${k}: ${raw.length}`);
      continue;
    }
    const v = valueText(raw);
    if (v) parts.push(`${k}: ${v}`);
  }
  return parts.join(' · ');
}

export interface ActionRow {
  key: string;
  seq: string;
  time: string;
  timeTip: string;
  user: string;
  machine: string;
  server: string;
  caption: string;
  action: string;
  details: string;
  error: string;
  failed: boolean;
  /** Lower-cased text of every searchable field, for the word search. */
  haystack: string[];
}

export function toRow(r: ActionRecord, i: number): ActionRow {
  const seq = typeof r.seq === 'number' ? String(r.seq) : '';
  const time = formatTime(r.t);
  const user = r.actor?.user ?? '';
  const machine = r.actor?.machine ?? '';
  const server = serverText(r.server);
  const cap = caption(r.action);
  const details = detailText(r.action, r.detail);
  const error = typeof r.error === 'string' ? r.error : '';
  return {
    key: seq || `i${i}`,
    seq,
    time,
    timeTip: `#${seq} · ${r.t ?? ''}`,
    user,
    machine,
    server,
    caption: cap,
    action: r.action ?? '',
    details,
    error,
    failed: r.ok === false,
    haystack: [seq, time, user, machine, server, cap, r.action ?? '', details, error].map((x) => x.toLowerCase()),
  };
}

/** Every word must occur, case ignored, in one of the row's fields. */
export function searchRows(rows: ActionRow[], query: string): ActionRow[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return rows;
  return rows.filter((r) => words.every((w) => r.haystack.some((f) => f.includes(w))));
}

export interface ShownRows {
  rows: ActionRow[];
  /** The note under the table when rows were cut, else null. */
  note: string | null;
  /** "{shown} из {total}" while a search hides rows, else the total. */
  count: string;
  empty: string | null;
}

/** Newest first, at most 500 rows. */
export function shownRows(all: ActionRow[], query: string): ShownRows {
  const hits = searchRows(all, query);
  const rows = hits.slice(0, SHOWN_LIMIT);
  const note =
    hits.length > SHOWN_LIMIT
      ? `Показаны последние ${SHOWN_LIMIT} из ${hits.length}. Уточните поиск или выгрузите журнал целиком.`
      : null;
  const count = hits.length !== all.length ? `${rows.length} из ${all.length}` : String(all.length);
  const empty = all.length === 0 ? 'Записей пока нет.' : hits.length === 0 ? 'Ничего не найдено.' : null;
  return { rows, note, count, empty };
}

/** Records answer oldest-first or newest-first depending on the store; the viewer shows newest first. */
export function newestFirst(records: ActionRecord[]): ActionRecord[] {
  const copy = [...records];
  if (copy.length > 1 && typeof copy[0].seq === 'number' && typeof copy[copy.length - 1].seq === 'number') {
    if ((copy[0].seq as number) < (copy[copy.length - 1].seq as number)) copy.reverse();
  }
  return copy;
}

export interface LogStatus {
  enabled?: boolean;
  dir?: string;
  syslog?: { host?: string; port?: number; tcp?: boolean; protocol?: string } | null;
  syslogSent?: number;
  syslogFailed?: number;
  writeFailed?: number;
  lastWriteError?: string | null;
  locksPoisoned?: number;
}

export function statusLines(s: LogStatus): string[] {
  const lines: string[] = [];
  if ((s.writeFailed ?? 0) > 0) {
    lines.push(
      `Журнал не пишется: ${s.lastWriteError || 'причина неизвестна'}. Записей не легло: ${s.writeFailed}. Пока это так, журнал неполон - в нём нет части действий.`,
    );
  }
  let line = `${s.enabled ? 'Журнал ведётся' : 'Журнал выключен в настройках'} · ${s.dir ?? ''}`;
  if (s.syslog) {
    const tcp = s.syslog.tcp === true || s.syslog.protocol === 'tcp';
    line += ` · syslog ${tcp ? 'TCP' : 'UDP'} ${s.syslog.host ?? ''}:${s.syslog.port ?? ''}, отправлено ${s.syslogSent ?? 0}`;
    if ((s.syslogFailed ?? 0) > 0) line += `, не ушло ${s.syslogFailed}`;
  }
  if ((s.locksPoisoned ?? 0) > 0) line += ` · внутренних сбоев состояния: ${s.locksPoisoned}`;
  lines.push(line);
  return lines;
}

export function verifyText(v: { ok?: boolean; count?: number; files?: number; file?: string; line?: number; reason?: string }): string {
  if (v.ok) {
    const count = v.count ?? 0;
    const files = v.files ?? 0;
    return `Цепочка цела: ${count} ${wordForm(count, 'запись', 'записи', 'записей')} в ${files} ${wordForm(files, 'файле', 'файлах', 'файлах')}.`;
  }
  return `Разрыв после записи ${v.count ?? 0}: ${v.file ?? ''}, строка ${v.line ?? ''} - ${v.reason ?? ''}.`;
}

/** The details cell and its tooltip: the error follows the details after " - ". */
export function detailCell(r: Pick<ActionRow, 'details' | 'error'>): { text: string; tip: string } {
  if (!r.error) return { text: r.details, tip: r.details };
  return {
    text: r.details ? `${r.details} - ${r.error}` : r.error,
    tip: r.details ? `${r.details}\nОшибка: ${r.error}` : `Ошибка: ${r.error}`,
  };
}
