// What a VNC desktop receives for the browser's keys, buttons and wheel.

const NAMED: Record<string, number> = {
  Backspace: 0xff08, Tab: 0xff09, Enter: 0xff0d, Escape: 0xff1b, Delete: 0xffff, Home: 0xff50, End: 0xff57,
  PageUp: 0xff55, PageDown: 0xff56, ArrowLeft: 0xff51, ArrowUp: 0xff52, ArrowRight: 0xff53, ArrowDown: 0xff54,
  Insert: 0xff63, ShiftLeft: 0xffe1, ShiftRight: 0xffe2, ControlLeft: 0xffe3, ControlRight: 0xffe4,
  CapsLock: 0xffe5, MetaLeft: 0xffeb, MetaRight: 0xffec, AltLeft: 0xffe9, AltRight: 0xffea, ContextMenu: 0xff67,
  NumLock: 0xff7f, ScrollLock: 0xff14, Pause: 0xff13, PrintScreen: 0xff61,
};

// Russian letters in the order of the alphabet, lower case, with their keysyms.
const CYRILLIC_LOWER = 'юабцдефгхийклмнопярстужвьызшэщчъ';
const CYRILLIC_BASE_LOWER = 0x6c0;
const CYRILLIC_BASE_UPPER = 0x6e0;

/** The X11 keysym of a key event, or nothing when it is not sent. */
export function vncKeysym(key: string, code: string): number | null {
  const f = /^F(\d{1,2})$/.exec(code);
  if (f && +f[1] >= 1 && +f[1] <= 24) return 0xffbe + +f[1] - 1;
  if (code in NAMED) return NAMED[code];
  if (key in NAMED) return NAMED[key];
  if (key === ' ') return 32;
  const chars = [...key];
  if (chars.length !== 1) return null;
  const ch = chars[0];
  if (ch === 'ё') return 0x6a3;
  if (ch === 'Ё') return 0x6b3;
  const lower = CYRILLIC_LOWER.indexOf(ch);
  if (lower >= 0) return CYRILLIC_BASE_LOWER + lower;
  const upper = CYRILLIC_LOWER.indexOf(ch.toLowerCase());
  if (upper >= 0 && ch !== ch.toLowerCase()) return CYRILLIC_BASE_UPPER + upper;
  const cp = ch.codePointAt(0)!;
  return cp <= 255 ? cp : 0x1000000 + cp;
}

const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'CapsLock', 'NumLock', 'ScrollLock']);
/** An auto-repeated press of a modifier or lock key is not sent again. */
export function skipRepeat(key: string, repeat: boolean): boolean {
  return repeat && MODIFIER_KEYS.has(key);
}

/** Ctrl (or the command key) with V in either layout pastes the local clipboard instead. */
export function isPasteChord(key: string, ctrl: boolean, meta: boolean): boolean {
  return (ctrl || meta) && ['v', 'V', 'м', 'М'].includes(key);
}

/** The RFB button mask from the DOM's: left 1, middle 2, right 4. */
export function vncButtons(dom: number): number {
  return (dom & 1) | (dom & 4 ? 2 : 0) | (dom & 2 ? 4 : 0);
}

/** The mask of one wheel event's press (its release is 0), or 0 when it did not move. */
export function vncWheelMask(dx: number, dy: number): number {
  return (dy < 0 ? 8 : dy > 0 ? 16 : 0) | (dx < 0 ? 32 : dx > 0 ? 64 : 0);
}
