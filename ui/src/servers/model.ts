// The server record as the interface handles it, and the texts a server line
// shows. The native store keeps the interface's own keys (color, tags, env,
// favorite) unchanged, so they live in the same record.

export type AuthType = 'password' | 'key' | 'agent';
export type ConnectionKind = 'ssh' | 'serial' | 'telnet' | 'raw';
export type Env = 'prod' | 'stage' | 'dev';
export type TunnelType = 'local' | 'remote' | 'dynamic';

export interface SerialSettings {
  port?: string;
  baudRate?: number;
  dataBits?: number;
  stopBits?: number;
  parity?: string;
  flowControl?: string;
  dtr?: boolean;
  rts?: boolean;
}

export interface Tunnel {
  id: string;
  type: TunnelType;
  localPort: number;
  remoteHost?: string;
  remotePort?: number;
}

export interface Thresholds {
  [metric: string]: { warn?: number; bad?: number };
}

export interface ServerRecord {
  id: string;
  name: string;
  host?: string;
  port?: number;
  username?: string;
  authType?: AuthType;
  connection?: ConnectionKind;
  serial?: SerialSettings | null;
  telnetEol?: string;
  proxyCommand?: string;
  sshCompression?: boolean;
  sshLegacyAlgos?: boolean;
  group?: string;
  order?: number;
  color?: string;
  tags?: string[];
  env?: string;
  favorite?: boolean;
  proxyJump?: string;
  tunnels?: Tunnel[];
  executeOnConnect?: string;
  agentForward?: boolean;
  healthThresholds?: Thresholds;
  agentKey?: string;
  privateKeyPath?: string;
  [other: string]: unknown;
}

export const ENV_LABELS: Record<Env, string> = { prod: 'PROD', stage: 'STAGE', dev: 'DEV' };
export const ENVS: Env[] = ['prod', 'stage', 'dev'];

/** The environment of a record, or null when it holds none of the known ones. */
export function envOf(s: { env?: unknown }): Env | null {
  return typeof s.env === 'string' && (ENVS as string[]).includes(s.env) ? (s.env as Env) : null;
}

export const SWATCHES = ['#7aa2f7', '#9ece6a', '#e0af68', '#f7768e', '#bb9af7', '#7dcfff'];
export const DEFAULT_DOT_COLOR = '#7aa2f7';
export const COLOR_RE = /^#[0-9a-fA-F]{6}$/;

export const NO_GROUP = 'Без группы';

export function groupOf(s: { group?: unknown }): string {
  return typeof s.group === 'string' ? s.group.trim() : '';
}

export function connectionOf(s: ServerRecord): ConnectionKind {
  const c = s.connection;
  return c === 'serial' || c === 'telnet' || c === 'raw' ? c : 'ssh';
}

export function subtitle(s: ServerRecord): string {
  switch (connectionOf(s)) {
    case 'serial':
      return s.serial && s.serial.port ? `${s.serial.port} · ${s.serial.baudRate ?? 115200} бод` : 'COM-порт не настроен';
    case 'telnet':
      return `telnet ${s.host ?? ''}:${s.port ?? 23}`;
    case 'raw':
      return `TCP ${s.host ?? ''}:${s.port ?? 0}`;
    default:
      return `${s.username ?? ''}@${s.host ?? ''}`;
  }
}

export function tooltip(s: ServerRecord): string {
  const parts = [`${s.name} - ${subtitle(s)}`];
  const env = envOf(s);
  if (env) parts.push(`Среда: ${ENV_LABELS[env]}`);
  if (Array.isArray(s.tags) && s.tags.length) parts.push(`Теги: ${s.tags.join(', ')}`);
  return parts.join(' · ');
}

export function describeTunnel(t: Tunnel): string {
  if (t.type === 'remote') return `сервер:${t.remotePort} → 127.0.0.1:${t.localPort}`;
  if (t.type === 'dynamic') return `SOCKS5 127.0.0.1:${t.localPort}`;
  return `127.0.0.1:${t.localPort} → ${t.remoteHost || 'localhost'}:${t.remotePort}`;
}

export const RAIL_MIN_WIDTH = 180;
export const RAIL_MAX_WIDTH = 600;

/** The rail's width from the setting, kept between a usable and a sensible size. */
export function railWidth(v: unknown): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : 270;
  return Math.round(Math.min(RAIL_MAX_WIDTH, Math.max(RAIL_MIN_WIDTH, n)));
}

