// What the tools panel shows of each tool's answer: a verdict, labelled rows,
// sections (rows, a table or a text) and a note, with the raw answer always at hand.
import { wholeNumber } from '../app/numbers';
import { wordForm } from '../tabs/profiles';

type Obj = Record<string, unknown>;
export type Tone = 'ok' | 'info' | 'bad';
export interface Row {
  label: string;
  value: string;
  copy?: boolean;
}
export interface Table {
  head: string[];
  rows: string[][];
}
export interface Section {
  title: string;
  rows?: Row[];
  table?: Table;
  text?: string;
}
export interface Rendered {
  verdict?: { tone: Tone; text: string };
  rows: Row[];
  sections: Section[];
  note?: string;
  raw: string;
}

export type ToolId = 'port' | 'scan' | 'trace' | 'http' | 'dns' | 'tls' | 'ldap' | 'diff' | 'subnet' | 'hash' | 'jwt';
export const TOOLS: { id: ToolId; label: string; hint: string; local?: boolean }[] = [
  { id: 'port', label: 'Порт', hint: 'Открыт ли TCP-порт' },
  { id: 'scan', label: 'Диапазон', hint: 'Какие порты открыты' },
  { id: 'trace', label: 'Маршрут', hint: 'Через какие узлы идёт трафик' },
  { id: 'http', label: 'HTTP', hint: 'Что отвечает служба' },
  { id: 'dns', label: 'DNS', hint: 'В какой адрес разрешается имя' },
  { id: 'tls', label: 'TLS', hint: 'Чей сертификат и до какого числа' },
  { id: 'ldap', label: 'LDAP', hint: 'Пускает ли каталог и есть ли запись' },
  { id: 'diff', label: 'Сравнить файлы', hint: 'Одинаковы ли и чем отличаются' },
  { id: 'subnet', label: 'Подсеть', hint: 'Границы сети по маске', local: true },
  { id: 'hash', label: 'Хеш', hint: 'Контрольная сумма текста', local: true },
  { id: 'jwt', label: 'JWT', hint: 'Что внутри токена', local: true },
];

export const SERVICES: Record<number, string> = {
  21: 'FTP', 22: 'SSH', 23: 'telnet', 25: 'SMTP', 53: 'DNS', 80: 'HTTP', 110: 'POP3', 143: 'IMAP', 389: 'LDAP', 443: 'HTTPS',
  445: 'SMB', 465: 'SMTPS', 587: 'SMTP (отправка)', 636: 'LDAPS', 993: 'IMAPS', 995: 'POP3S', 1433: 'MS SQL', 1521: 'Oracle',
  2375: 'Docker (без TLS)', 2376: 'Docker', 3306: 'MySQL / MariaDB', 3389: 'RDP', 5432: 'PostgreSQL', 5900: 'VNC',
  5901: 'VNC :1', 6379: 'Redis', 8080: 'HTTP (запасной)', 8443: 'HTTPS (запасной)',
};

const str = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

export function duration(ms: number): string {
  if (ms === 0) return 'меньше 1 мс';
  if (ms >= 1000) return `${(ms / 1000).toFixed(1).replace('.', ',')} с`;
  return `${String(ms).replace('.', ',')} мс`;
}

export function count(n: number, one: string, few: string, many: string): string {
  return `${n} ${wordForm(n, one, few, many)}`;
}

// The system's failure text in the words a user can act on.
export function explainPortError(error: string): string {
  const e = error.toLowerCase();
  if (e.includes('refused') || e.includes('10061')) return 'в соединении отказано - на порту никто не слушает';
  if (e.includes('timed out') || e.includes('10060') || e.startsWith('таймаут'))
    return `нет ответа (${error}) - порт закрыт фильтром или узел недоступен`;
  if (e.includes('unreachable') || e.includes('10065') || e.includes('10051')) return 'узел или сеть недоступны';
  return error;
}

function origin(a: Obj): Row[] {
  if (a.from !== 'server' && a.from_server !== true) return [];
  const tool = str(a.tool);
  return [{ label: 'Откуда', value: tool ? `с сервера, через ${tool}` : 'с сервера' }];
}

function base(answer: unknown): Rendered {
  return { rows: [], sections: [], raw: JSON.stringify(answer, null, 2) ?? String(answer) };
}

function isObj(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function renderPort(answer: unknown): Rendered {
  const r = base(answer);
  if (!isObj(answer)) return r;
  const where = `${str(answer.host)}:${str(answer.port)}`;
  if (answer.ok === true) {
    r.verdict = { tone: 'ok', text: `Порт ${where} открыт` };
    if (num(answer.latencyMs) !== undefined) r.rows.push({ label: 'Отклик', value: duration(num(answer.latencyMs)!) });
  } else {
    r.verdict = { tone: 'bad', text: `Порт ${where} закрыт или недоступен` };
    if (answer.error) r.rows.push({ label: 'Причина', value: explainPortError(str(answer.error)) });
  }
  r.rows.push(...origin(answer));
  return r;
}

export function renderScan(answer: unknown): Rendered {
  const r = base(answer);
  if (!isObj(answer)) return r;
  r.rows.push(...origin(answer));
  if (answer.error) {
    r.verdict = { tone: 'bad', text: str(answer.error) };
    return r;
  }
  const open = Array.isArray(answer.open) ? (answer.open as number[]) : [];
  const scanned = num(answer.scanned) ?? 0;
  r.rows.unshift(
    { label: 'Узел', value: str(answer.host) },
    { label: 'Диапазон', value: `${str(answer.from)}–${str(answer.to)}, ${count(scanned, 'порт', 'порта', 'портов')}` },
  );
  if (num(answer.ms) !== undefined) r.rows.splice(2, 0, { label: 'Время', value: duration(num(answer.ms)!) });
  if (open.length) {
    r.verdict = { tone: 'ok', text: `Открыто ${count(open.length, 'порт', 'порта', 'портов')}` };
    r.sections.push({ title: 'Открытые порты', table: { head: ['Порт', 'Обычно это'], rows: open.map((p) => [String(p), SERVICES[p] ?? '']) } });
  } else {
    r.verdict = { tone: 'info', text: `Открытых портов в диапазоне ${str(answer.from)}–${str(answer.to)} нет` };
  }
  return r;
}

export function renderTrace(answer: unknown): Rendered {
  const r = base(answer);
  if (!isObj(answer)) return r;
  r.rows.push(...origin(answer));
  if (answer.error) {
    r.verdict = { tone: 'bad', text: str(answer.error) };
    return r;
  }
  const hops = Array.isArray(answer.hops) ? (answer.hops as Obj[]) : [];
  r.verdict = { tone: 'ok', text: `До ${str(answer.host)}: ${count(hops.length, 'узел', 'узла', 'узлов')}` };
  r.sections.push({
    title: 'Маршрут',
    table: {
      head: ['№', 'Узел', 'Отклик'],
      rows: hops.map((h) => [str(h.n), h.addr ? str(h.addr) : '* не ответил', num(h.ms) !== undefined ? duration(num(h.ms)!) : '']),
    },
  });
  if (hops.some((h) => !h.addr))
    r.note = 'Звёздочка - узел не ответил на проверку. Это обычно фильтр, а не обрыв: дальше маршрут может идти.';
  return r;
}

export function renderHttp(answer: unknown): Rendered {
  const r = base(answer);
  if (!isObj(answer)) return r;
  const steps = Array.isArray(answer.steps) ? (answer.steps as Obj[]) : [answer];
  const last = steps[steps.length - 1];
  r.rows.push(...origin(answer));
  if (!last || num(last.status) === undefined) {
    r.verdict = { tone: 'bad', text: str(answer.error) || 'Ответа нет' };
    return r;
  }
  const status = num(last.status)!;
  const tone: Tone = status >= 200 && status <= 299 ? 'ok' : status >= 300 && status <= 399 ? 'info' : 'bad';
  r.verdict = { tone, text: `HTTP ${status} ${str(last.reason)}`.trim() };
  r.rows.unshift({ label: 'Адрес', value: str(last.url ?? answer.url) });
  if (num(last.ms) !== undefined) r.rows.push({ label: 'Время', value: duration(num(last.ms)!) });
  if (num(last.bodyBytes) !== undefined) r.rows.push({ label: 'Размер тела', value: `${num(last.bodyBytes)} Б` });
  if (steps.length > 1)
    r.sections.push({
      title: 'Переадресации',
      table: { head: ['Шаг', 'Ответ', 'Адрес'], rows: steps.map((s, i) => [String(i + 1), `${str(s.status)} ${str(s.reason)}`.trim(), str(s.url)]) },
    });
  const headers = Array.isArray(last.headers) ? (last.headers as Obj[]) : [];
  r.sections.push({ title: 'Заголовки ответа', table: { head: ['Заголовок', 'Значение'], rows: headers.map((h) => [str(h.name), str(h.value)]) } });
  if (typeof last.bodyPreview === 'string' && last.bodyPreview)
    r.sections.push({ title: last.truncated ? 'Начало тела ответа' : 'Тело ответа', text: last.bodyPreview });
  if (answer.error) r.note = str(answer.error);
  return r;
}

export function renderDns(answer: unknown): Rendered {
  const r = base(answer);
  if (!isObj(answer)) return r;
  r.rows.push(...origin(answer));
  if (answer.error) {
    r.verdict = { tone: 'bad', text: str(answer.error) };
    return r;
  }
  const list = Array.isArray(answer.addresses) ? (answer.addresses as string[]) : [];
  if (!list.length) {
    r.verdict = { tone: 'bad', text: `Имя ${str(answer.name)} не разрешилось` };
    return r;
  }
  r.verdict = { tone: 'ok', text: `${str(answer.name)}: ${count(list.length, 'адрес', 'адреса', 'адресов')}` };
  if (num(answer.latencyMs) !== undefined) r.rows.push({ label: 'Время', value: duration(num(answer.latencyMs)!) });
  r.sections.push({ title: 'Адреса', table: { head: ['Адрес', 'Тип'], rows: list.map((a) => [a, a.includes(':') ? 'IPv6' : 'IPv4']) } });
  return r;
}

const DAY = 86400;
function dateText(ts: number): string {
  return new Date(ts * 1000).toLocaleString('ru-RU');
}

export function renderTls(answer: unknown, nowSec = Date.now() / 1000): Rendered {
  const r = base(answer);
  if (!isObj(answer)) return r;
  const cert = Array.isArray(answer.certificates) ? (answer.certificates[0] as Obj | undefined) : undefined;
  if (!cert) {
    r.verdict = { tone: 'bad', text: 'Сертификата в ответе нет' };
    return r;
  }
  const nb = num(cert.notBeforeTs), na = num(cert.notAfterTs);
  r.rows.push(
    { label: 'Кому выдан', value: str(cert.subject) },
    { label: 'Кем выдан', value: str(cert.issuer) },
    { label: 'Действует с', value: nb !== undefined ? dateText(nb) : str(cert.notBefore) },
    { label: 'Действует до', value: na !== undefined ? dateText(na) : str(cert.notAfter) },
    { label: 'Имена', value: Array.isArray(cert.san) ? (cert.san as string[]).join(', ') : '' },
    { label: 'SHA-256', value: str(cert.sha256) },
  );
  if (na !== undefined) {
    const days = Math.floor((na - nowSec) / DAY);
    const d = (n: number) => count(n, 'день', 'дня', 'дней');
    if (na < nowSec) r.verdict = { tone: 'bad', text: `Сертификат истёк ${d(Math.max(1, Math.ceil((nowSec - na) / DAY)))} назад` };
    else if (nb !== undefined && nb > nowSec) r.verdict = { tone: 'bad', text: 'Сертификат ещё не вступил в силу' };
    else if (days < 30) r.verdict = { tone: 'info', text: `Истекает через ${d(days)}` };
    else r.verdict = { tone: 'ok', text: `Действует ещё ${d(days)}` };
  }
  r.note = 'Цепочка доверия и совпадение имени здесь не проверяются - показано то, что прислал сервер.';
  return r;
}

export function renderLdap(answer: unknown): Rendered {
  const r = base(answer);
  if (!isObj(answer)) return r;
  const found = num(answer.found) ?? 0;
  r.rows.push(
    { label: 'Каталог', value: str(answer.url) },
    { label: 'Откуда искали', value: str(answer.base) || '(корень)' },
    { label: 'Условие', value: str(answer.filter) },
  );
  if (num(answer.ms) !== undefined) r.rows.push({ label: 'Время', value: duration(num(answer.ms)!) });
  r.verdict = found ? { tone: 'ok', text: `Найдено ${count(found, 'запись', 'записи', 'записей')}` } : { tone: 'info', text: 'Ничего не найдено' };
  for (const e of Array.isArray(answer.entries) ? (answer.entries as Obj[]) : []) {
    const attrs = Array.isArray(e.attrs) ? (e.attrs as Obj[]) : [];
    r.sections.push({
      title: str(e.dn) || '(без имени)',
      rows: attrs.map((a) => ({ label: str(a.name), value: Array.isArray(a.values) ? (a.values as string[]).join(', ') : '' })),
    });
  }
  if (answer.truncated) r.note = str(answer.truncated);
  return r;
}

export function renderSubnet(answer: unknown): Rendered {
  const r = base(answer);
  if (!isObj(answer)) return r;
  r.rows.push(
    { label: 'Сеть', value: `${str(answer.network)}/${str(answer.prefix)}` },
    { label: 'Маска', value: str(answer.netmask) },
    { label: 'Обратная маска', value: str(answer.wildcard) },
    { label: 'Широковещательный', value: str(answer.broadcast) },
    { label: 'Первый адрес узла', value: str(answer.firstHost) },
    { label: 'Последний адрес узла', value: str(answer.lastHost) },
    { label: 'Адресов для узлов', value: str(answer.hostCount) },
  );
  if (answer.hostCount === 0) r.note = 'В сетях /31 и /32 отдельных адресов сети и широковещания нет.';
  return r;
}

const HASH_NAMES: Record<string, string> = { md5: 'MD5', sha1: 'SHA-1', sha256: 'SHA-256', sha512: 'SHA-512' };
export function renderHash(answer: unknown): Rendered {
  const r = base(answer);
  if (!isObj(answer)) return r;
  r.rows.push(
    { label: `${HASH_NAMES[str(answer.algo)] ?? str(answer.algo)}, hex`, value: str(answer.hex), copy: true },
    { label: 'Base64', value: str(answer.base64), copy: true },
  );
  return r;
}

export function renderJwt(answer: unknown, nowSec = Date.now() / 1000): Rendered {
  const r = base(answer);
  if (!isObj(answer)) return r;
  const h = isObj(answer.header) ? answer.header : {};
  const p = isObj(answer.payload) ? answer.payload : {};
  const time = (v: unknown) => (num(v) !== undefined ? dateText(num(v)!) : '');
  const aud = Array.isArray(p.aud) ? (p.aud as unknown[]).map(str).join(', ') : str(p.aud);
  const rows: [string, string][] = [
    ['Алгоритм подписи', str(h.alg)],
    ['Кем выдан (iss)', str(p.iss)],
    ['Субъект (sub)', str(p.sub)],
    ['Для кого (aud)', aud],
    ['Выдан (iat)', time(p.iat)],
    ['Действует с (nbf)', time(p.nbf)],
    ['Истекает (exp)', time(p.exp)],
  ];
  for (const [label, value] of rows) if (value) r.rows.push({ label, value });
  const exp = num(p.exp);
  if (exp !== undefined)
    r.verdict = exp < nowSec ? { tone: 'bad', text: `Срок токена истёк ${time(exp)}` } : { tone: 'ok', text: `Токен действует до ${time(exp)}` };
  r.sections.push({ title: 'Заголовок', text: JSON.stringify(answer.header, null, 2) }, { title: 'Содержимое', text: JSON.stringify(answer.payload, null, 2) });
  r.note = answer.signature ? 'Подпись есть, но не проверяется: для этого нужен ключ.' : 'Подписи в токене нет.';
  return r;
}

export const RENDER: Record<Exclude<ToolId, 'diff'>, (a: unknown) => Rendered> = {
  port: renderPort, scan: renderScan, trace: renderTrace, http: renderHttp, dns: renderDns, tls: renderTls,
  ldap: renderLdap, subnet: renderSubnet, hash: renderHash, jwt: renderJwt,
};

// Each run supersedes the one before: only the newest run's answer is shown.
export class RunGate {
  private seq = 0;
  start(): number {
    return ++this.seq;
  }
  current(id: number): boolean {
    return id === this.seq;
  }
}

/** The panel's source once opened from `sessionId`: that session while it is connected,
 *  else what was chosen before ("" is this machine). */
export function preselectedSource(sessionId: string | undefined, sessions: { sessionId: string }[], current: string): string {
  return sessionId && sessions.some((s) => s.sessionId === sessionId) ? sessionId : current;
}

// ---------------------------------------------------------------- typed numbers

const NUMBER_FIELDS: Partial<Record<ToolId, [key: string, min: number, max: number, what: string, empty?: number][]>> = {
  port: [['port', 1, 65535, 'порт']],
  scan: [['scanFrom', 1, 65535, 'порт'], ['scanTo', 1, 65535, 'порт']],
  trace: [['hops', 1, 30, 'число узлов']],
  tls: [['tlsPort', 1, 65535, 'порт', 443]],
};

/**
 * The numbers a tool's fields hold, or the refusal of each field that holds no valid
 * one (shown beside it; the tool does not run). A scan range also keeps its start at or
 * below its end and within the ports one scan may take.
 */
export function toolNumbers(tool: ToolId, f: Record<string, string>): { values: Record<string, number>; errors: Record<string, string> } {
  const values: Record<string, number> = {};
  const errors: Record<string, string> = {};
  for (const [key, min, max, what, empty] of NUMBER_FIELDS[tool] ?? []) {
    const r = wholeNumber(f[key] ?? '', min, max, what, empty);
    if (r.ok) values[key] = r.value;
    else errors[key] = r.error;
  }
  if (tool === 'scan' && values.scanFrom !== undefined && values.scanTo !== undefined) {
    const n = values.scanTo - values.scanFrom + 1;
    if (values.scanTo < values.scanFrom) errors.scanTo = 'Начало диапазона больше конца';
    else if (n > MAX_SCAN_PORTS) errors.scanTo = `За раз можно просмотреть не больше ${MAX_SCAN_PORTS} портов, а тут ${n}`;
  }
  return { values, errors };
}
export const MAX_SCAN_PORTS = 1024;
