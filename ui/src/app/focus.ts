// Keyboard focus rules of dialogs and the terminal, without DOM types: which
// dialog is on top (only that one answers Tab and Escape), where Tab moves
// inside a dialog, and whether a closed dialog should hand the focus back to
// the element it came from or to the active terminal.

/** Open dialogs, most recent last; only the top one answers the keyboard. */
export class DialogStack<T> {
  private items: T[] = [];
  push(item: T): void {
    this.items.push(item);
  }
  remove(item: T): void {
    const i = this.items.lastIndexOf(item);
    if (i >= 0) this.items.splice(i, 1);
  }
  isTop(item: T): boolean {
    return this.items.length > 0 && this.items[this.items.length - 1] === item;
  }
  get size(): number {
    return this.items.length;
  }
}

/**
 * The index Tab (or Shift+Tab) moves to among `count` focusable elements of a
 * dialog, from the one at `current` (-1 when the focus is outside them): it
 * wraps at both ends, so the focus never leaves the dialog.
 */
export function trapIndex(current: number, count: number, backwards: boolean): number {
  if (count <= 0) return -1;
  if (current < 0 || current >= count) return backwards ? count - 1 : 0;
  return backwards ? (current - 1 + count) % count : (current + 1) % count;
}

/** Where the focus goes when a dialog closes. */
export type FocusReturn = 'previous' | 'terminal' | 'stay';

/**
 * A dialog that closed gives the focus back to where it was when it opened,
 * if that element is still on the page and could take it; when it came from
 * nowhere (the page itself) the active terminal takes it, so typing goes on.
 * While another dialog is still open the focus stays with that one.
 */
export function focusReturn(o: { othersOpen: boolean; previousUsable: boolean; focusInsideOther: boolean; sessionQuestion?: boolean }): FocusReturn {
  if (o.othersOpen && o.focusInsideOther) return 'stay';
  // A session's own question (a host key, a login prompt) interrupted typing into its
  // terminal, whatever held the focus when it popped up: the answer hands the keyboard back.
  if (o.sessionQuestion && !o.othersOpen) return 'terminal';
  if (o.previousUsable) return 'previous';
  return o.othersOpen ? 'stay' : 'terminal';
}
