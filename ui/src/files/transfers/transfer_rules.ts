// The transfer list's rules: folding "sftp-transfer" events into the shown list, the
// speed estimate, the state text, and the question asked before an upload replaces
// names that exist on the server. Plain functions; the components only paint.
import { sizeText, speedText } from '../../app/units';
import type { IconName } from '../../icons/Icon';

export type TransferState = 'queued' | 'active' | 'paused' | 'done' | 'error' | 'canceled';

export interface TransferEvent {
  id: string;
  sessionId: string;
  direction: 'upload' | 'download';
  localPath: string;
  remotePath: string;
  filename: string;
  size: number;
  transferred: number;
  state: TransferState;
  error: string | null;
}

export interface Transfer extends TransferEvent {
  /** Bytes per second, estimated; only while active. */
  speed: number;
  /** The last sample of the estimate: when (ms) and how many bytes. */
  sample: { at: number; bytes: number } | null;
}

export const RUNNING: readonly TransferState[] = ['queued', 'active', 'paused'];
export const isRunning = (t: { state: TransferState }) => RUNNING.includes(t.state);
export const isFinal = (s: TransferState) => s === 'done' || s === 'error' || s === 'canceled';

/** The estimate after a new count at `now` (ms). */
export function nextSpeed(t: Pick<Transfer, 'speed' | 'sample' | 'state'>, bytes: number, now: number): Pick<Transfer, 'speed' | 'sample'> {
  if (t.state !== 'active') return { speed: 0, sample: null };
  if (!t.sample) return { speed: t.speed, sample: { at: now, bytes } };
  const secs = (now - t.sample.at) / 1000;
  if (bytes <= t.sample.bytes || secs < 0.2) return { speed: t.speed, sample: t.sample };
  const instant = (bytes - t.sample.bytes) / secs;
  return { speed: t.speed > 0 ? 0.55 * t.speed + 0.45 * instant : instant, sample: { at: now, bytes } };
}

/** The list after one event: new transfers go first, a known one takes the new state. */
export function applyTransferEvent(list: Transfer[], ev: TransferEvent, now: number): Transfer[] {
  const i = list.findIndex((t) => t.id === ev.id);
  if (i < 0) {
    const fresh: Transfer = { ...ev, speed: 0, sample: null };
    return [{ ...fresh, ...nextSpeed(fresh, ev.transferred, now) }, ...list];
  }
  const old = list[i]!;
  // After a final state (the user's cancel shown at once included) only a final one counts.
  if (isFinal(old.state) && !isFinal(ev.state)) return list;
  const merged: Transfer = { ...old, ...ev };
  const est = ev.state === 'active' && old.state === 'active' ? nextSpeed(old, ev.transferred, now) : nextSpeed({ ...merged, speed: 0, sample: null }, ev.transferred, now);
  const out = list.slice();
  out[i] = { ...merged, ...est };
  return out;
}

/** The shown state changed at once by the user's button, before the native side answers. */
export function markTransfer(list: Transfer[], id: string, state: 'paused' | 'active' | 'canceled'): Transfer[] {
  return list.map((t) => (t.id === id && isRunning(t) ? { ...t, state, speed: 0, sample: null } : t));
}

export const clearFinished = (list: Transfer[]) => list.filter(isRunning);
export const runningCount = (list: Transfer[]) => list.filter(isRunning).length;

function remainingText(secs: number): string {
  const s = Math.round(secs);
  if (s < 60) return `${s}с`;
  return `${Math.floor(s / 60)}м ${s % 60}с`;
}

/** The mark of a finished transfer, drawn in place of its state text. */
export const TRANSFER_END_ICONS: Partial<Record<Transfer['state'], IconName>> = { done: 'done', error: 'warning', canceled: 'cancelled' };

/** "готово", "ошибка", "отменено" (the end marks' tooltips), "ожидание", "пауза", or the amounts, speed and time left while active. */
export function transferStateText(t: Pick<Transfer, 'state' | 'transferred' | 'size' | 'speed'>): string {
  switch (t.state) {
    case 'done':
      return 'готово';
    case 'error':
      return 'ошибка';
    case 'canceled':
      return 'отменено';
    case 'queued':
      return 'ожидание';
    case 'paused':
      return 'пауза';
  }
  const parts = [t.size > 0 ? `${sizeText(t.transferred)} / ${sizeText(t.size)}` : sizeText(t.transferred)];
  if (t.speed >= 256) parts.push(speedText(t.speed));
  const left = t.size > 0 ? (t.size - t.transferred) / t.speed : 0;
  if (t.speed >= 1024 && t.size > 0 && left >= 1) parts.push(remainingText(left));
  return parts.join(' · ');
}

export const transferName = (t: Pick<Transfer, 'filename' | 'error'>) => (t.error ? `${t.filename} - ${t.error}` : t.filename);

/** The distinct last components of the chosen paths ("/" and "\" both separate). */
export function uploadNames(paths: string[]): string[] {
  const out: string[] = [];
  for (const p of paths) {
    const parts = p.replace(/\\/g, '/').split('/').filter(Boolean);
    const n = parts[parts.length - 1];
    if (n && !out.includes(n)) out.push(n);
  }
  return out;
}

/** The question before replacing, or null when nothing would be replaced. */
export function conflictQuestion(conflicts: string[]): string | null {
  if (conflicts.length === 0) return null;
  if (conflicts.length === 1) return `«${conflicts[0]}» уже есть на сервере. Заменить?`;
  const shown = conflicts.slice(0, 8).join(', ') + (conflicts.length > 8 ? '…' : '');
  return `На сервере уже есть ${conflicts.length} из выбранных: ${shown}. Заменить?`;
}

/** Dropped paths of the program's own drag-out staging folder are not uploaded again. */
export const droppedUploads = (paths: string[]) => paths.filter((p) => !p.replace(/\\/g, '/').split('/').includes('vornik-dnd'));

/** A dialog answer as a list of paths. */
export function chosenPaths(answer: unknown): string[] {
  if (typeof answer === 'string') return answer ? [answer] : [];
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === 'string' && p !== '');
  return [];
}

/** The parent folder of a local path: where a download's target lies. */
export function localFolderOf(path: string): string {
  const i = path.lastIndexOf('/');
  return i <= 0 ? '/' : path.slice(0, i);
}

/** How far the pointer moves, pressed on a remote entry, before the entry is dragged out. */
export const DRAG_OUT_PX = 6;

/** A press that may become a drag-out: the left button, no modifier keys, not renaming. */
export function dragOutPress(e: { button: number; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }, renaming: boolean): boolean {
  return e.button === 0 && !e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey && !renaming;
}

/** Whether the pointer has moved far enough from the press, in either direction. */
export function dragOutMoved(from: { x: number; y: number }, to: { x: number; y: number }): boolean {
  return Math.abs(to.x - from.x) >= DRAG_OUT_PX || Math.abs(to.y - from.y) >= DRAG_OUT_PX;
}

/** What a drag-out takes: the whole selection when the pressed entry is in it, else that entry. */
export function dragOutPaths(dir: string, selected: string[], pressed: string): string[] {
  const names = selected.includes(pressed) ? selected : [pressed];
  return names.map((n) => (dir.endsWith('/') ? `${dir}${n}` : `${dir}/${n}`));
}
