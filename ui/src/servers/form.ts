// The server form's state, its checks and the exact record it saves. The
// password and passphrase live only in the form's state until servers_save
// takes them; the record sent carries them only when the user typed one.

import { COLOR_RE, SWATCHES, connectionOf, type AuthType, type ConnectionKind, type ServerRecord, type Thresholds, type Tunnel } from './model';

export const THRESHOLD_METRICS = [
  { key: 'cpu', label: 'Процессор, %', step: 1 },
  { key: 'mem', label: 'Память, %', step: 1 },
  { key: 'disk', label: 'Диск, %', step: 1 },
  { key: 'load', label: 'Загрузка на ядро', step: 0.05 },
] as const;

export const DEFAULT_PORTS: Record<ConnectionKind, number> = { ssh: 22, serial: 0, telnet: 23, raw: 0 };

export interface FormState {
  id: string;
  name: string;
  connection: ConnectionKind;
  host: string;
  /** The port field's text; empty means "the default of the kind". */
  port: string;
  username: string;
  authType: AuthType;
  password: string;
  passphrase: string;
  privateKeyPath: string;
  agentKey: string;
  group: string;
  tags: string;
  env: string;
  favorite: boolean;
  color: string;
  serial: { port: string; baudRate: number; dataBits: number; stopBits: number; parity: string; flowControl: string; dtr: boolean; rts: boolean };
  telnetEol: string;
  proxyJump: string;
  proxyCommand: string;
  sshCompression: boolean;
  sshLegacyAlgos: boolean;
  executeOnConnect: string;
  agentForward: boolean;
  ownThresholds: boolean;
  thresholds: Record<string, { warn: string; bad: string }>;
  tunnels: Tunnel[];
  /** The record being edited, for the keys the form does not show. */
  original: ServerRecord | null;
}

const DEFAULT_SERIAL = { port: '', baudRate: 115200, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none', dtr: false, rts: false };

function emptyThresholds(): FormState['thresholds'] {
  return Object.fromEntries(THRESHOLD_METRICS.map((m) => [m.key, { warn: '', bad: '' }]));
}

export function newForm(): FormState {
  return {
    id: '',
    name: '',
    connection: 'ssh',
    host: '',
    port: '22',
    username: 'root',
    authType: 'password',
    password: '',
    passphrase: '',
    privateKeyPath: '',
    agentKey: '',
    group: '',
    tags: '',
    env: '',
    favorite: false,
    color: SWATCHES[0],
    serial: { ...DEFAULT_SERIAL },
    telnetEol: 'crlf',
    proxyJump: '',
    proxyCommand: '',
    sshCompression: false,
    sshLegacyAlgos: false,
    executeOnConnect: '',
    agentForward: false,
    ownThresholds: false,
    thresholds: emptyThresholds(),
    tunnels: [],
    original: null,
  };
}

export function formFromRecord(s: ServerRecord): FormState {
  const f = newForm();
  const th = emptyThresholds();
  let own = false;
  if (s.healthThresholds && typeof s.healthThresholds === 'object') {
    for (const m of THRESHOLD_METRICS) {
      const v = (s.healthThresholds as Thresholds)[m.key];
      if (v && typeof v === 'object') {
        if (typeof v.warn === 'number') (th[m.key].warn = String(v.warn)), (own = true);
        if (typeof v.bad === 'number') (th[m.key].bad = String(v.bad)), (own = true);
      }
    }
  }
  const auth = s.authType === 'key' || s.authType === 'agent' ? s.authType : 'password';
  return {
    ...f,
    id: s.id ?? '',
    name: s.name ?? '',
    connection: connectionOf(s),
    host: s.host ?? '',
    port: typeof s.port === 'number' ? String(s.port) : '',
    username: s.username ?? '',
    authType: auth,
    privateKeyPath: s.privateKeyPath ?? '',
    agentKey: s.agentKey ?? '',
    group: s.group ?? '',
    tags: Array.isArray(s.tags) ? s.tags.join(', ') : '',
    env: typeof s.env === 'string' ? s.env : '',
    favorite: s.favorite === true,
    // A stored colour of another form would fail the check; the first swatch stands in.
    color: typeof s.color === 'string' && COLOR_RE.test(s.color) ? s.color : SWATCHES[0],
    serial: { ...DEFAULT_SERIAL, ...(s.serial ?? {}), port: s.serial?.port ?? '' },
    telnetEol: s.telnetEol || 'crlf',
    proxyJump: s.proxyJump ?? '',
    proxyCommand: s.proxyCommand ?? '',
    sshCompression: s.sshCompression === true,
    sshLegacyAlgos: s.sshLegacyAlgos === true,
    executeOnConnect: s.executeOnConnect ?? '',
    agentForward: s.agentForward === true,
    ownThresholds: own,
    thresholds: th,
    tunnels: Array.isArray(s.tunnels) ? s.tunnels : [],
    original: s,
  };
}

/** A new kind moves the port to its default when the port still holds the old kind's default. */
export function switchConnection(f: FormState, kind: ConnectionKind): FormState {
  const old = DEFAULT_PORTS[f.connection];
  const port = f.port.trim() === '' || Number(f.port) === old ? String(DEFAULT_PORTS[kind]) : f.port;
  return { ...f, connection: kind, port };
}

/** Comma-separated tags: trimmed, lower-cased, empty ones dropped, first occurrence kept. */
export function parseTags(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(',')) {
    const t = raw.trim().toLowerCase();
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

/** A threshold entry: a decimal comma counts as a point; negative or non-numeric gives null. */
export function parseThreshold(text: string): number | null {
  const t = text.trim().replace(',', '.');
  if (!t) return null;
  const n = Number(t);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

function portNumber(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  return Number(t);
}

/** The first failed check on "Сохранить", or null when the form may be saved. */
/** The fields a save can refuse, named as their inputs' test ids end ("f-host"). */
export type FormField = 'name' | 'color' | 'serial-port' | 'host' | 'port' | 'user' | 'key';

/** The first problem that stops a save and the field it is about, or null. */
export function formProblem(f: FormState): { text: string; field: FormField } | null {
  const no = (text: string, field: FormField) => ({ text, field });
  if (!f.name.trim()) return no('Заполните название', 'name');
  if (!COLOR_RE.test(f.color)) return no('Цвет должен быть указан в формате #RRGGBB', 'color');
  if (f.connection === 'serial') {
    if (!f.serial.port.trim()) return no('Выберите COM-порт', 'serial-port');
    return null;
  }
  if (f.connection === 'telnet' || f.connection === 'raw') {
    if (!f.host.trim()) return no('Укажите адрес хоста', 'host');
    if (!portUsable(f.port, DEFAULT_PORTS[f.connection])) return no(PORT_RANGE_TEXT, 'port');
    return null;
  }
  if (!f.host.trim() || !f.username.trim()) return no('Заполните хост и пользователя', f.host.trim() ? 'user' : 'host');
  // The core connects only to ports 1..65535; text that is not a number is not quietly read as 22.
  if (!portUsable(f.port, DEFAULT_PORTS.ssh)) return no(PORT_RANGE_TEXT, 'port');
  // A key login without a key fails only at connect time, with an empty path in its message.
  if (f.authType === 'key' && !f.privateKeyPath.trim()) return no(KEY_PATH_TEXT, 'key');
  return null;
}

export function checkForm(f: FormState): string | null {
  return formProblem(f)?.text ?? null;
}

const PORT_RANGE_TEXT = 'Укажите порт от 1 до 65535';
export const KEY_PATH_TEXT = 'Укажите файл приватного ключа';

/** An empty port field means the kind's default; anything else must be a whole number 1..65535. */
function portUsable(text: string, fallback: number): boolean {
  const t = text.trim();
  const p = t === '' ? fallback : portNumber(t);
  return p !== null && p >= 1 && p <= 65535;
}

export function thresholdsOf(f: FormState): Thresholds | null {
  const out: Thresholds = {};
  let any = false;
  for (const m of THRESHOLD_METRICS) {
    const warn = parseThreshold(f.thresholds[m.key]?.warn ?? '');
    const bad = parseThreshold(f.thresholds[m.key]?.bad ?? '');
    if (warn === null && bad === null) continue;
    out[m.key] = {};
    if (warn !== null) out[m.key].warn = warn;
    if (bad !== null) out[m.key].bad = bad;
    any = true;
  }
  return any ? out : null;
}

/** The record for servers_save; keys that are left out are not present at all. */
export function buildRecord(f: FormState, policy: { forbidSavedPasswords?: boolean } = {}): ServerRecord {
  const orig = f.original;
  const kind = f.connection;
  const ssh = kind === 'ssh';
  const r: ServerRecord = {
    id: f.id,
    name: f.name.trim(),
    host: f.host.trim(),
    port: portNumber(f.port) ?? DEFAULT_PORTS[kind],
    username: f.username.trim() || 'root',
    authType: f.authType,
    connection: kind,
  };
  if (kind === 'serial') r.serial = { ...f.serial, port: f.serial.port.trim() };
  else if (orig && orig.serial !== undefined) r.serial = orig.serial;
  if (kind === 'telnet') r.telnetEol = f.telnetEol;
  else if (orig && orig.telnetEol !== undefined) r.telnetEol = orig.telnetEol;
  r.proxyCommand = f.proxyCommand;
  if (ssh && f.sshCompression) r.sshCompression = true;
  if (ssh && f.sshLegacyAlgos) r.sshLegacyAlgos = true;
  const group = f.group.trim();
  if (group) r.group = group;
  if (orig && typeof orig.order === 'number') r.order = orig.order;
  r.color = f.color.toLowerCase();
  const tags = parseTags(f.tags);
  if (tags.length) r.tags = tags;
  r.env = f.env;
  if (f.favorite) r.favorite = true;
  r.proxyJump = f.proxyJump;
  if (f.tunnels.length) r.tunnels = f.tunnels;
  r.executeOnConnect = f.executeOnConnect.trim();
  if (f.agentForward) r.agentForward = true;
  const th = ssh && f.ownThresholds ? thresholdsOf(f) : null;
  if (th) r.healthThresholds = th;
  if (f.authType === 'agent') r.agentKey = f.agentKey;
  if (f.authType === 'key') r.privateKeyPath = f.privateKeyPath;
  if (!policy.forbidSavedPasswords) {
    if (f.authType === 'password' && f.password) r.password = f.password;
    if (f.authType === 'key' && f.passphrase) r.passphrase = f.passphrase;
  }
  return r;
}

/** Tunnel dialog checks; null when the tunnel may be added. */
export function checkTunnel(t: { type: string; localPort: string; remoteHost: string; remotePort: string }): string | null {
  const lp = portNumber(t.localPort);
  if (lp === null || lp < 1 || lp > 65535) return 'Укажите корректный локальный порт (1–65535)';
  if (t.type !== 'dynamic') {
    const rp = portNumber(t.remotePort);
    if (rp === null || rp < 1 || rp > 65535) return 'Укажите корректный удалённый порт (1–65535)';
  }
  if (t.type === 'local' && !(t.remoteHost.trim() || 'localhost')) return 'Укажите удалённый хост';
  return null;
}

export const DEFAULT_THRESHOLDS: Record<string, { warn: number; bad: number }> = {
  cpu: { warn: 60, bad: 85 },
  mem: { warn: 60, bad: 85 },
  disk: { warn: 75, bad: 90 },
  load: { warn: 0.7, bad: 1 },
};

/** A checked tunnel dialog as a tunnel record; an empty remote host of a local tunnel is "localhost". */
export function makeTunnel(id: string, t: { type: string; localPort: string; remoteHost: string; remotePort: string }): Tunnel {
  const type = t.type === 'remote' || t.type === 'dynamic' ? t.type : 'local';
  const out: Tunnel = { id, type, localPort: Number(t.localPort.trim()) };
  if (type === 'local') out.remoteHost = t.remoteHost.trim() || 'localhost';
  if (type !== 'dynamic') out.remotePort = Number(t.remotePort.trim());
  return out;
}
