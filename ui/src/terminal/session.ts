// What a pane sends to open its session, and how an ended session is told.

import type { PaneKind } from '../tabs/tree';

export interface OpenCall {
  cmd: 'session_open_ssh' | 'session_open_serial' | 'session_open_tcp' | 'session_open_local';
  p: Record<string, unknown>;
}

export const DEFAULT_SIZE = { cols: 80, rows: 24 };
export const MIN_FIT = { cols: 20, rows: 5 };

export function openCall(kind: PaneKind, serverId: string | undefined, size: { cols: number; rows: number } | null): OpenCall {
  const { cols, rows } = size ?? DEFAULT_SIZE;
  switch (kind) {
    case 'ssh':
      return { cmd: 'session_open_ssh', p: { serverId, cols, rows } };
    case 'serial':
      return { cmd: 'session_open_serial', p: { serverId } };
    case 'telnet':
    case 'raw':
      return { cmd: 'session_open_tcp', p: { serverId, cols, rows } };
    default:
      return { cmd: 'session_open_local', p: { cols, rows } };
  }
}

export const PHASE_TEXT: Readonly<Record<string, string>> = {
  connect: 'при подключении',
  auth: 'при авторизации',
  jump: 'на jump-хосте',
  shell: 'во время сессии',
  hostkey: 'при проверке ключа хоста',
};

export interface SessionExit {
  id: string;
  code?: number | null;
  signal?: string | null;
  error?: string | null;
  reason?: string;
  phase?: string;
}

/** The closed pane's message: the error (or the orderly end) and where it happened. */
export function exitMessage(e: SessionExit): string {
  const base = typeof e.error === 'string' && e.error ? e.error : 'Сессия завершена';
  const phase = typeof e.phase === 'string' ? PHASE_TEXT[e.phase] : undefined;
  return phase ? `${base} (${phase})` : base;
}

/**
 * A closed pane's bar: the state's one name, then why ("Соединение разорвано сервером"
 * reads as "Соединение закрыто: разорвано сервером").
 */
export function closedText(reason: string | undefined): string {
  const why = (reason ?? '').trim();
  if (!why || why === 'Соединение закрыто') return 'Соединение закрыто';
  const rest = why.startsWith('Соединение ') ? why.slice('Соединение '.length) : why.charAt(0).toLowerCase() + why.slice(1);
  return `Соединение закрыто: ${rest}`;
}

/** The phase of a refused open: refusals of the SSH open carry {message, phase}. */
export function refusalPhase(e: unknown): string | null {
  if (typeof e === 'object' && e !== null && typeof (e as { phase?: unknown }).phase === 'string') return (e as { phase: string }).phase;
  return null;
}

/** Whether a proposed fit is big enough to act on. */
export const fitsMinimum = (size: { cols: number; rows: number } | undefined | null) =>
  !!size && size.cols >= MIN_FIT.cols && size.rows >= MIN_FIT.rows;
