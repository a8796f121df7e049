// When a dropped SSH pane tries again, and how long it waits. The count is
// kept per pane by the caller; attempt n waits 1 s doubled n-1 times, at most
// 15 s, and the fifth failure gives up.

import type { PaneKind, PaneStatus } from '../tabs/tree';

export const MAX_ATTEMPTS = 5;
const BASE_MS = 1000;
const CAP_MS = 15000;

export const reconnectDelayMs = (attempt: number) => Math.min(CAP_MS, BASE_MS * 2 ** (attempt - 1));

export const attemptMessage = (n: number) => `Переподключение… попытка ${n}/${MAX_ATTEMPTS}`;
export const GAVE_UP = `Не удалось переподключить после ${MAX_ATTEMPTS} попыток`;
export const RECONNECT_CANCELLED = 'Переподключение отменено';

interface Pane {
  kind: PaneKind;
  status: PaneStatus;
}

/** After a failed open. */
export function retryAfterOpenFailure(autoReconnect: unknown, pane: Pane, phase: unknown): boolean {
  if (autoReconnect !== true || pane.kind !== 'ssh') return false;
  if (phase === 'auth' || phase === 'hostkey') return false;
  return pane.status === 'connecting' || pane.status === 'reconnecting';
}

/** After "session-exit". */
export function retryAfterExit(autoReconnect: unknown, pane: Pane, reason: unknown): boolean {
  if (autoReconnect !== true || pane.kind !== 'ssh' || reason !== 'drop') return false;
  return pane.status === 'connected' || pane.status === 'connecting' || pane.status === 'reconnecting';
}

export type ReconnectStep = { kind: 'wait'; attempt: number; delayMs: number; message: string } | { kind: 'give-up'; message: string };

/** The next step for a pane that has already made `attemptsSoFar` attempts. */
export function nextReconnectStep(attemptsSoFar: number): ReconnectStep {
  const n = attemptsSoFar + 1;
  if (n > MAX_ATTEMPTS) return { kind: 'give-up', message: GAVE_UP };
  return { kind: 'wait', attempt: n, delayMs: reconnectDelayMs(n), message: attemptMessage(n) };
}
