// The database console view's rules, free of React: kinds and their defaults, quick
// queries, the destructive-statement check, paging, the footer and the error rule.
import { wholeNumber } from '../app/numbers';

export type DbKind = 'postgres' | 'mysql' | 'mssql' | 'sqlite' | 'mongo' | 'redis';

export interface KindInfo {
  label: string;
  user: string;
  port: number | null;
  last: string;
  lastPlaceholder: string;
  editor: string;
  quick: [string, string][];
}

export const KINDS: Record<DbKind, KindInfo> = {
  postgres: {
    label: 'PostgreSQL',
    user: 'postgres',
    port: 5432,
    last: 'База',
    lastPlaceholder: 'postgres',
    editor: 'SELECT * FROM pg_stat_activity LIMIT 20;',
    quick: [
      ['Таблицы', "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema NOT IN ('pg_catalog','information_schema') ORDER BY 1, 2"],
      ['Размеры баз', 'SELECT datname, pg_size_pretty(pg_database_size(datname)) AS размер FROM pg_database ORDER BY pg_database_size(datname) DESC'],
      ['Активные запросы', "SELECT pid, usename, state, query FROM pg_stat_activity WHERE state <> 'idle'"],
      ['Версия', 'SELECT version()'],
    ],
  },
  mysql: {
    label: 'MySQL / MariaDB',
    user: 'root',
    port: 3306,
    last: 'База',
    lastPlaceholder: 'mysql',
    editor: 'SHOW FULL PROCESSLIST;',
    quick: [
      ['Таблицы', "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema NOT IN ('mysql','information_schema','performance_schema','sys') ORDER BY 1, 2"],
      ['Размеры баз', 'SELECT table_schema AS база, ROUND(SUM(data_length + index_length) / 1024 / 1024) AS мегабайт FROM information_schema.tables GROUP BY table_schema ORDER BY 2 DESC'],
      ['Активные запросы', 'SHOW FULL PROCESSLIST'],
      ['Версия', 'SELECT VERSION() AS версия'],
    ],
  },
  mssql: {
    label: 'SQL Server',
    user: 'sa',
    port: 1433,
    last: 'База',
    lastPlaceholder: 'master',
    editor: 'SELECT TOP 20 session_id, status, command FROM sys.dm_exec_requests;',
    quick: [
      ['Таблицы', 'SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES ORDER BY 1, 2'],
      ['Размеры баз', 'SELECT DB_NAME(database_id) AS база, SUM(size) * 8 / 1024 AS мегабайт FROM sys.master_files GROUP BY database_id ORDER BY 2 DESC'],
      ['Активные запросы', 'SELECT r.session_id, r.status, r.command, t.text FROM sys.dm_exec_requests r CROSS APPLY sys.dm_exec_sql_text(r.sql_handle) t WHERE r.session_id <> @@SPID'],
      ['Версия', 'SELECT @@VERSION AS версия'],
    ],
  },
  sqlite: {
    label: 'SQLite (файл на сервере)',
    user: '',
    port: null,
    last: 'Файл базы на сервере',
    lastPlaceholder: '/var/lib/app/data.db',
    editor: "SELECT name FROM sqlite_master WHERE type = 'table';",
    quick: [
      ['Таблицы', "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name"],
      ['Размер файла', 'SELECT page_count * page_size AS байт FROM pragma_page_count(), pragma_page_size()'],
      ['Целостность', 'PRAGMA integrity_check'],
      ['Версия', 'SELECT sqlite_version() AS версия'],
    ],
  },
  mongo: {
    label: 'MongoDB',
    user: '',
    port: 27017,
    last: 'База',
    lastPlaceholder: 'test',
    editor: 'db.users.find({ age: { $gt: 30 } }).sort({ name: 1 }).limit(20)',
    quick: [
      ['Коллекции', 'show collections'],
      ['Базы', 'show dbs'],
      ['Размер базы', 'db.stats()'],
      ['Версия', 'db.version()'],
    ],
  },
  redis: {
    label: 'Redis',
    user: '',
    port: 6379,
    last: 'Номер базы',
    lastPlaceholder: '0',
    editor: 'INFO server',
    quick: [
      ['Сервер', 'INFO server'],
      ['Память', 'INFO memory'],
      ['Ключей в базе', 'DBSIZE'],
      ['Клиенты', 'CLIENT LIST'],
    ],
  },
};

export const KIND_ORDER: DbKind[] = ['postgres', 'mysql', 'mssql', 'sqlite', 'mongo', 'redis'];

export function formHint(kind: DbKind): string {
  if (kind === 'sqlite') return 'Запросы выполняет sqlite3 на самом сервере. Нужен путь к существующему файлу - новую базу не создаём.';
  if (kind === 'mongo')
    return 'Подключение внутри SSH-канала. Пользователь ищется в admin, затем в указанной базе. Запросы - как в mongosh: db.коллекция.find(...), show dbs, use база';
  return 'Подключение внутри SSH-канала. Адрес - такой, каким его видит сервер';
}

export interface DbForm {
  kind: DbKind;
  host: string;
  port: string;
  user: string;
  database: string;
  /** MySQL: let the login send the password where it can be read (clear text, the server's RSA key, older methods). */
  insecureLogin?: boolean;
}

export const initialForm = (kind: DbKind = 'postgres'): DbForm => ({ kind, host: '127.0.0.1', port: '', user: KINDS[kind].user, database: '' });

/** Choosing a kind sets the user to the kind's default. */
export const withKind = (form: DbForm, kind: DbKind): DbForm => ({ ...form, kind, user: KINDS[kind].user });

/** The `params` of db_open; the port only when given. */
export function openParams(form: DbForm, password: string): Record<string, unknown> {
  const p: Record<string, unknown> = { kind: form.kind, host: form.host, user: form.user, password, database: form.database };
  if (form.port.trim() !== '') p.port = Number(form.port);
  if (form.kind === 'mysql' && form.insecureLogin) p.allowInsecureLogin = true;
  return p;
}


/** The port field's refusal, null when it is empty (the kind's default) or a port 1..65535. */
export function portProblem(form: DbForm): string | null {
  const r = wholeNumber(form.port, 1, 65535, 'порт', null);
  return r.ok ? null : r.error;
}

export interface DbInfo {
  id: string;
  kind: DbKind;
  host: string;
  port: number;
}

/** "PostgreSQL · 127.0.0.1:5432", or the file path of SQLite. */
export function headText(info: DbInfo): string {
  const label = KINDS[info.kind]?.label ?? info.kind;
  return info.kind === 'sqlite' ? `${label} · ${info.host}` : `${label} · ${info.host}:${info.port}`;
}

// ---- the destructive check ---------------------------------------------------------

const DROP_WORDS =
  'table|database|schema|index|view|sequence|function|procedure|trigger|type|role|user|extension|tablespace|owned|server|publication';
const MSG_DROP = 'Запрос удаляет объект базы целиком. Это необратимо.';
const MSG_TRUNCATE = 'TRUNCATE очищает таблицу целиком и обычно не откатывается.';
const MSG_DELETE = 'DELETE без WHERE удалит все строки таблицы.';
const MSG_UPDATE = 'UPDATE без WHERE изменит все строки таблицы.';
const MSG_FLUSH = 'Команда стирает базу целиком.';
const MSG_MONGO_DROP = 'Команда удаляет коллекцию или базу целиком. Это необратимо.';
const MSG_EMPTY_FILTER = 'Пустой фильтр затронет все документы коллекции.';

const MONGO_DROP_DOC = /^\s*\{\s*(["']?)(drop|dropDatabase)\1\s*:/i;

/** The text with comments and quoted runs turned into blanks (same length). */
export function blankOut(text: string): string {
  const out = text.split('');
  const blank = (from: number, to: number) => {
    for (let k = from; k < to && k < out.length; k++) if (out[k] !== '\n') out[k] = ' ';
  };
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text[i];
    const two = text.slice(i, i + 2);
    if (two === '--' || c === '#') {
      let j = text.indexOf('\n', i);
      if (j < 0) j = n;
      blank(i, j);
      i = j;
    } else if (two === '/*') {
      let depth = 0;
      let j = i;
      while (j < n) {
        if (text.startsWith('/*', j)) {
          depth++;
          j += 2;
        } else if (text.startsWith('*/', j)) {
          depth--;
          j += 2;
          if (depth === 0) break;
        } else j++;
      }
      blank(i, j);
      i = j;
    } else if (c === "'" || c === '"' || c === '`' || c === '[') {
      const close = c === '[' ? ']' : c;
      let j = i + 1;
      while (j < n) {
        if (text[j] === close) {
          if (text[j + 1] === close) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      blank(i, j + 1);
      i = j + 1;
    } else if (c === '$') {
      const m = /^\$([A-Za-z_][A-Za-z0-9_]*)?\$/.exec(text.slice(i));
      if (m) {
        const tag = m[0];
        const end = text.indexOf(tag, i + tag.length);
        const j = end < 0 ? n : end + tag.length;
        blank(i, j);
        i = j;
      } else i++;
    } else i++;
  }
  return out.join('');
}

/** The text without what stands inside parentheses. */
function topLevel(s: string): string {
  let depth = 0;
  let out = '';
  for (const c of s) {
    if (c === '(') depth++;
    else if (c === ')') depth = Math.max(0, depth - 1);
    else if (depth === 0) out += c;
  }
  return out;
}

/** The warning a text deserves before it runs, or null. */
export function destructiveWarning(text: string): string | null {
  if (MONGO_DROP_DOC.test(text)) return MSG_MONGO_DROP;
  const blanked = blankOut(text);
  for (const raw of blanked.split(';')) {
    const st = raw.trim();
    if (!st) continue;
    const low = st.toLowerCase();
    if (new RegExp(`\\bdrop\\s+(${DROP_WORDS})\\b`).test(low)) return MSG_DROP;
    if (/\btruncate\b/.test(low)) return MSG_TRUNCATE;
    const del = /\bdelete\s+(from\b|[a-z_\u0400-\u04ff"`[])/.exec(low);
    if (del && !/\bwhere\b/.test(topLevel(low.slice(del.index)))) return MSG_DELETE;
    const upd = /\bupdate\s+[a-z_\u0400-\u04ff"`[]/.exec(low);
    if (upd && !/\bwhere\b/.test(topLevel(low.slice(upd.index)))) return MSG_UPDATE;
    if (/^(flushall|flushdb)\b/.test(low)) return MSG_FLUSH;
    if (/\.(drop|dropdatabase)\s*\(\s*\)/.test(low) || /^\{\s*["']?(drop|dropdatabase)["']?\s*:/.test(low)) return MSG_MONGO_DROP;
    if (/\.(deletemany|updatemany)\s*\(\s*\{\s*\}/.test(low)) return MSG_EMPTY_FILTER;
  }
  return null;
}

export const confirmText = (warning: string) => `${warning}\n\nВыполнить?`;

// ---- results -------------------------------------------------------------------------

export interface ResultSet {
  columns: string[];
  rows: Record<string, unknown>[];
  affected: number;
  truncated: boolean;
}

export interface QueryResult extends ResultSet {
  sets: ResultSet[];
  shown: number;
  ms: number;
}

export const PAGE_SIZE = 200;

/** "строка", "строки" or "строк" for the number. */
export function rowWord(n: number): string {
  const last2 = Math.abs(n) % 100;
  if (last2 >= 11 && last2 <= 14) return 'строк';
  const last = last2 % 10;
  if (last === 1) return 'строка';
  if (last >= 2 && last <= 4) return 'строки';
  return 'строк';
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

/** The rows of page `page` (0-based) and its label "1–200 из 450". */
export function pageOf<T>(rows: T[], page: number): { rows: T[]; label: string; page: number; pages: number } {
  const pages = pageCount(rows.length);
  const p = Math.min(Math.max(0, page), pages - 1);
  const start = p * PAGE_SIZE;
  const slice = rows.slice(start, start + PAGE_SIZE);
  const label = rows.length === 0 ? `0 из 0` : `${start + 1}–${start + slice.length} из ${rows.length}`;
  return { rows: slice, label, page: p, pages };
}

export function shownSet(result: QueryResult, index: number): ResultSet | undefined {
  return result.sets?.[index];
}

export function footerText(result: QueryResult, set: ResultSet | undefined): string {
  const ms = `${result.ms} мс`;
  const rows = set?.rows.length ?? 0;
  if (rows > 0) return `${rows} ${rowWord(rows)} · ${ms}${result.truncated ? ' · показано не всё, предел выборки' : ''}`;
  const changed = set ? set.affected : result.affected;
  if (changed > 0) return `изменено ${changed} ${rowWord(changed)} · ${ms}`;
  return `выполнено · ${ms}`;
}

export const setTip = (s: ResultSet) => `${s.rows.length} строк, изменено ${s.affected}`;

/** A cell as shown: null for "NULL", a text as itself, other values as JSON. */
export function cellShown(v: unknown): { text: string; isNull: boolean } {
  if (v === null || v === undefined) return { text: 'NULL', isNull: true };
  if (typeof v === 'string') return { text: v, isNull: false };
  return { text: JSON.stringify(v), isNull: false };
}

/** After a failed query: the text to show in the form when the console is gone, else null. */
export function goneText(error: string): string | null {
  if (!error.toLowerCase().includes('соединение с базой закрыто')) return null;
  return error === 'Соединение с базой закрыто' ? 'Соединение с базой закрылось вместе с сессией - подключитесь заново' : error;
}

// ---- what the window keeps per session ---------------------------------------------

export interface ConsoleState {
  info: DbInfo | null;
  form: DbForm;
  text: string;
  result: QueryResult | null;
  set: number;
  page: number;
}

const kept = new Map<string, ConsoleState>();

export const keptState = (sessionId: string): ConsoleState | undefined => kept.get(sessionId);
export const keepState = (sessionId: string, st: ConsoleState) => void kept.set(sessionId, st);
export const forgetState = (sessionId: string) => void kept.delete(sessionId);
