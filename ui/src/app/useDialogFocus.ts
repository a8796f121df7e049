// The keyboard side of every dialog: it takes the focus when it opens, keeps
// Tab and Shift+Tab inside itself, cancels on Escape, and gives the focus
// back when it closes (to the element it came from, else the terminal).

import { useEffect, useRef, type RefObject } from 'react';
import { DialogStack, focusReturn, trapIndex } from './focus';

/** Asks the work area to put the focus into its active terminal. */
export const FOCUS_TERMINAL_EVENT = 'vornik:focus-terminal';

const stack = new DialogStack<object>();

/** Whether a dialog is open in this window (the terminal then leaves the focus alone). */
export function dialogOpen(): boolean {
  return stack.size > 0;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
}

export function focusTerminal(): void {
  window.dispatchEvent(new Event(FOCUS_TERMINAL_EVENT));
}

export function useDialogFocus(ref: RefObject<HTMLElement | null>, onCancel: () => void, sessionQuestion = false): void {
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const entry = {};
    const before = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    stack.push(entry);
    if (!box.contains(document.activeElement)) {
      const first = focusables(box)[0];
      if (first) first.focus();
      else {
        box.tabIndex = -1;
        box.focus();
      }
    }
    // Bubbling: a field inside that answers Escape itself (and says so with
    // preventDefault) keeps the dialog open.
    const onKey = (e: KeyboardEvent) => {
      if (!stack.isTop(entry) || e.defaultPrevented) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        cancel.current();
      } else if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
        const list = focusables(box);
        const next = trapIndex(list.indexOf(document.activeElement as HTMLElement), list.length, e.shiftKey);
        e.preventDefault();
        e.stopPropagation();
        list[next]?.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      stack.remove(entry);
      const where = focusReturn({
        othersOpen: stack.size > 0,
        previousUsable: !!before && before.isConnected && !before.hasAttribute('disabled'),
        focusInsideOther: stack.size > 0 && document.activeElement !== document.body && document.activeElement !== null && !box.contains(document.activeElement),
        sessionQuestion,
      });
      if (where === 'previous') before!.focus();
      else if (where === 'terminal') focusTerminal();
    };
    // The dialog's element lives as long as the component.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
