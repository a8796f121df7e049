// The shortcut table, combinations from key events (by key code, so the
// keyboard layout does not matter), stored combinations normalised from the
// Russian layout, and the conflicts the settings mark.

export interface Shortcut {
  id: string;
  label: string;
  combo: string;
}

export const SHORTCUTS: Shortcut[] = [
  { id: 'command-palette', label: 'Командная палитра / переход к серверу', combo: 'Ctrl+Shift+P' },
  { id: 'new-terminal', label: 'Новый локальный терминал', combo: 'Ctrl+Shift+T' },
  { id: 'close-tab', label: 'Закрыть вкладку', combo: 'Ctrl+Shift+W' },
  { id: 'next-tab', label: 'Следующая вкладка', combo: 'Ctrl+Tab' },
  { id: 'prev-tab', label: 'Предыдущая вкладка', combo: 'Ctrl+Shift+Tab' },
  { id: 'split-right', label: 'Разделить вертикально (панели рядом)', combo: 'Ctrl+Shift+E' },
  { id: 'split-down', label: 'Разделить горизонтально (друг над другом)', combo: 'Ctrl+Shift+D' },
  { id: 'close-pane', label: 'Закрыть активную панель', combo: 'Ctrl+Shift+X' },
  { id: 'focus-next-pane', label: 'Следующая панель (фокус)', combo: 'Alt+]' },
  { id: 'focus-prev-pane', label: 'Предыдущая панель (фокус)', combo: 'Alt+[' },
  { id: 'toggle-sftp', label: 'Файловый менеджер (SFTP)', combo: 'Ctrl+Shift+F' },
  { id: 'toggle-broadcast', label: 'Broadcast-ввод', combo: 'Ctrl+Shift+B' },
  { id: 'open-settings', label: 'Открыть настройки', combo: 'Ctrl+,' },
];

const PUNCT: Record<string, string> = {
  Backquote: '`',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
};

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export function comboFromEvent(e: KeyLike): string | null {
  if (['Control', 'Alt', 'Shift', 'Meta'].includes(e.key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Meta');
  let key: string;
  if (/^Key[A-Z]$/.test(e.code)) key = e.code.slice(3);
  else if (/^Digit[0-9]$/.test(e.code)) key = e.code.slice(5);
  else if (PUNCT[e.code] !== undefined) key = PUNCT[e.code];
  else if (e.key === ' ') key = 'Space';
  else key = e.key.length === 1 ? e.key.toUpperCase() : e.key;
  parts.push(key);
  return parts.join('+');
}

const RU = 'ёйцукенгшщзхъфывапролджэячсмитьбю.';
const US = "`qwertyuiop[]asdfghjkl;'zxcvbnm,./";

export function normaliseCombo(combo: string): string {
  const cut = combo.lastIndexOf('+', combo.length - 2);
  const head = cut >= 0 ? combo.slice(0, cut + 1) : '';
  let last = cut >= 0 ? combo.slice(cut + 1) : combo;
  last = [...last]
    .map((ch) => {
      const lower = ch.toLowerCase();
      const i = RU.indexOf(lower);
      if (i < 0) return ch;
      return ch === lower ? US[i] : US[i].toUpperCase();
    })
    .join('');
  if ([...last].length === 1) last = last.toUpperCase();
  return head + last;
}

export function effectiveCombo(id: string, keybindings: Record<string, unknown> | undefined): string {
  const own = keybindings?.[id];
  if (typeof own === 'string' && own) return normaliseCombo(own);
  return SHORTCUTS.find((s) => s.id === id)?.combo ?? '';
}

/** Combination → command, in table order; the first command keeps a shared combination. */
export function shortcutMap(keybindings: Record<string, unknown> | undefined): Map<string, string> {
  const map = new Map<string, string>();
  for (const s of SHORTCUTS) {
    const c = effectiveCombo(s.id, keybindings);
    if (c && !map.has(c)) map.set(c, s.id);
  }
  return map;
}

/** Ids whose effective combination is also another command's. */
export function conflicts(keybindings: Record<string, unknown> | undefined): Set<string> {
  const by = new Map<string, string[]>();
  for (const s of SHORTCUTS) {
    const c = effectiveCombo(s.id, keybindings);
    if (!c) continue;
    by.set(c, [...(by.get(c) ?? []), s.id]);
  }
  const out = new Set<string>();
  for (const ids of by.values()) if (ids.length > 1) ids.forEach((id) => out.add(id));
  return out;
}

export type RecordResult = { kind: 'cancel' } | { kind: 'reset' } | { kind: 'set'; combo: string } | { kind: 'wait' };

/** What a key press does while a row records its combination. */
export function recordKey(e: KeyLike): RecordResult {
  const noMods = !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey;
  if (noMods && e.key === 'Escape') return { kind: 'cancel' };
  if (noMods && (e.key === 'Backspace' || e.key === 'Delete')) return { kind: 'reset' };
  const combo = comboFromEvent(e);
  return combo ? { kind: 'set', combo } : { kind: 'wait' };
}

/** The keybindings after a row's change: a reset removes the own binding. */
export function withBinding(keybindings: Record<string, unknown> | undefined, id: string, combo: string | null): Record<string, unknown> {
  const out = { ...(keybindings ?? {}) };
  if (combo === null) delete out[id];
  else out[id] = combo;
  return out;
}
