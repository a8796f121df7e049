// What the status bar says about the active tab and pane. Plain data; the
// component only paints it.

import type { Tab } from '../tabs/model';
import type { Leaf } from '../tabs/tree';

/** The one name of a pane whose session has ended, wherever the state is shown. */
export const CLOSED_WORD = 'Соединение закрыто';

export const STATUS_WORDS: Readonly<Record<string, [string, string]>> = {
  connecting: ['Подключение…', '#e0af68'],
  connected: ['Подключено', '#9ece6a'],
  reconnecting: ['Переподключение…', '#e0af68'],
  closed: [CLOSED_WORD, '#565f89'],
  error: ['Ошибка', '#f7768e'],
};

export function statusWord(status: string): { text: string; colour: string } {
  const w = STATUS_WORDS[status];
  return w ? { text: w[0], colour: w[1] } : { text: status, colour: '#565f89' };
}

export interface ServerInfo {
  host?: string;
  username?: string;
  port?: number;
  serial?: { port?: string; baudRate?: number };
  [key: string]: unknown;
}

export type LineButton = { label: string; tooltip: string; action: { kind: 'telnet'; name: string } | { kind: 'serial-break' } };

export type StatusLine =
  | { kind: 'editor'; path: string; dirty: boolean }
  | { kind: 'tools' }
  | { kind: 'none' }
  | { kind: 'pane'; status: string; target: string; message?: string; buttons: LineButton[]; ssh: boolean };

const TELNET_BUTTONS: LineButton[] = [
  { label: 'Прервать', tooltip: 'Interrupt Process - прервать выполняемую команду', action: { kind: 'telnet', name: 'interrupt' } },
  { label: 'AYT', tooltip: 'Are You There - проверить, отвечает ли сервер', action: { kind: 'telnet', name: 'are-you-there' } },
  { label: 'BREAK', tooltip: 'BREAK - на сетевом железе переводит в recovery', action: { kind: 'telnet', name: 'break' } },
];

const SERIAL_BREAK: LineButton = { label: 'BREAK', tooltip: 'Послать BREAK в линию', action: { kind: 'serial-break' } };

function hostPort(s: ServerInfo | undefined): string | null {
  if (!s || !s.host) return null;
  return s.port ? `${s.host}:${s.port}` : s.host;
}

export function statusLine(tab: Tab | undefined, pane: Leaf | undefined, server: ServerInfo | undefined): StatusLine {
  if (tab?.kind === 'editor') return { kind: 'editor', path: tab.editor?.remotePath ?? '', dirty: !!tab.dirty };
  if (tab?.kind === 'tools') return { kind: 'tools' };
  if (!pane) return { kind: 'none' };
  const connected = pane.status === 'connected' && !!pane.sessionId;
  let target: string;
  let buttons: LineButton[] = [];
  switch (pane.kind) {
    case 'ssh': {
      const hp = server && server.host ? `${server.username ? server.username + '@' : ''}${server.host}:${server.port ?? 22}` : null;
      target = hp ?? pane.title;
      break;
    }
    case 'telnet':
      target = `telnet ${hostPort(server) ?? pane.title}`;
      if (connected) buttons = TELNET_BUTTONS;
      break;
    case 'raw':
      target = `TCP ${hostPort(server) ?? pane.title}`;
      break;
    case 'serial':
      target = server?.serial?.port ? `${server.serial.port} · ${server.serial.baudRate ?? 9600} бод` : 'COM-порт';
      if (connected) buttons = [SERIAL_BREAK];
      break;
    default:
      target = ' Локальный терминал';
  }
  const line: StatusLine = { kind: 'pane', status: pane.status, target, buttons, ssh: pane.kind === 'ssh' };
  if ((pane.status === 'error' || pane.status === 'reconnecting') && pane.statusMsg) line.message = pane.statusMsg;
  return line;
}
