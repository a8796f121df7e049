// Failures of what the user asked for, shown where no view of its own has a place
// for them: a line at the foot of the window with the native side's text, until it
// is dismissed or the same thing succeeds.
//
// The rule for every `.catch` of the interface: a failure of something the user asked
// for is shown with its text (in the view's own error line, or here). The catches
// that stay silent, and why:
// - Input to a live session or desktop (session_resize, pointer, key, wheel, RDP
//   resize, capture): one keystroke or move each, hundreds a second; a dead session
//   says so once through its exit event and the pane's or viewer's state. Terminal
//   input (session_write) that a session keeps refusing is shown once it is given up
//   (terminal/input).
// - Cleanup when a view, pane or window goes away (session_close, vnc/rdp close,
//   log-follow and compose-log cancels, claims handed back, window destroy and
//   raise, the group's restore and nudges): the thing is gone either way and no view
//   is left to show a text.
// - Reads a view makes by itself to fill in (platform, sysinfo, thresholds, metrics
//   history, tunnel and log states, the server list re-read after an edit, the start-up
//   layout, settings and version in dialogs): the view shows what it has, and a read the
//   user repeats by hand shows its own failure.
// - Remote clipboard writes from a terminal or desktop (OSC 52, the VNC cut text): the
//   server asked, not the user.
// - Answers to a session's host-key and keyboard-interactive prompts: the open that
//   asked them fails with its own text when the answer cannot reach it.
// - A native message dialog that cannot be shown: there is nowhere left to show it.
// - The window frame's own buttons and drag region (minimise, maximise, close, start
//   drag) and fullscreen requests: hosts without window commands have nothing to do
//   there, and the window shows the outcome itself.
// - The automatic update check and its offer: it runs unasked and retries.
// - Highlighting and language modes that fail to load: the text shows plain.

import { errorText } from '../bridge/errors';

export const NOTICE_EVENT = 'vornik:notice';

export interface Notice {
  /** What it is about; a newer notice of the same key replaces it, `clearNotice` drops it. */
  key: string;
  /** The text; null drops the notice. */
  text: string | null;
}

function send(n: Notice): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent<Notice>(NOTICE_EVENT, { detail: n }));
}

/** Shows `text` at the foot of the window. */
export function notify(text: string, key: string = text): void {
  send({ key, text });
}

/** Drops the notice of `key` (the thing it was about has succeeded since). */
export function clearNotice(key: string): void {
  send({ key, text: null });
}

/** A rejection handler that shows "{what}: {native text}". */
export const failed =
  (what: string, key: string = what) =>
  (e: unknown): void =>
    notify(`${what}: ${errorText(e)}`, key);

/** The list of notices after one arrives: newest last, one per key, at most `max`. */
export function withNotice(list: readonly { key: string; text: string }[], n: Notice, max = 4): { key: string; text: string }[] {
  const rest = list.filter((x) => x.key !== n.key);
  return n.text === null ? rest : [...rest, { key: n.key, text: n.text }].slice(-max);
}
