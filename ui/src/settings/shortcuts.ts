// Keyboard shortcuts: the command table, the combination text of a key press
// (built from key codes so the keyboard layout does not matter), stored
// combinations normalised from the Russian layout, the effective map from
// combination to command, the conflicts the settings mark and the recorder.

export interface Shortcut {
  id: string;
  label: string;
  combo: string;
}

export const SHORTCUTS: readonly Shortcut[] = [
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
  // Keys the terminal takes for itself while it has the focus.
  { id: 'terminal-search', label: 'Поиск в терминале', combo: 'Ctrl+F' },
  { id: 'terminal-copy', label: 'Копировать выделение терминала', combo: 'Ctrl+Shift+C' },
  { id: 'terminal-paste', label: 'Вставить в терминал из буфера', combo: 'Ctrl+Shift+V' },
];

/** Commands the focused terminal runs itself; the window's shortcut handling lets their keys through. */
export const TERMINAL_COMMANDS: ReadonlySet<string> = new Set(['terminal-search', 'terminal-copy', 'terminal-paste']);

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const PUNCTUATION: Readonly<Record<string, string>> = {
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

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

/** The combination text of a key press, or null for a lone modifier. */
export function comboFromEvent(e: KeyLike): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Meta');
  let key: string;
  let m: RegExpExecArray | null;
  if ((m = /^Key([A-Z])$/.exec(e.code))) key = m[1]!;
  else if ((m = /^Digit([0-9])$/.exec(e.code))) key = m[1]!;
  else if (PUNCTUATION[e.code] !== undefined) key = PUNCTUATION[e.code]!;
  else key = e.key;
  if (key === ' ') key = 'Space';
  else if ([...key].length === 1) key = key.toUpperCase();
  parts.push(key);
  return parts.join('+');
}

const RU_ROW = 'ёйцукенгшщзхъфывапролджэячсмитьбю.';
const US_ROW = "`qwertyuiop[]asdfghjkl;'zxcvbnm,./";

/** A stored user combination with its last part moved from the Russian layout to the US keys. */
export function normaliseCombo(combo: string): string {
  const parts = combo.split('+');
  // "Ctrl++" ends in an empty part after the split; the key itself is "+".
  let lastIndex = parts.length - 1;
  if (parts[lastIndex] === '' && lastIndex > 0) {
    parts.splice(lastIndex, 1);
    lastIndex -= 1;
    parts[lastIndex] = '+';
  }
  const last = parts[lastIndex] ?? '';
  let mapped = '';
  for (const ch of last) {
    const lower = ch.toLowerCase();
    const at = RU_ROW.indexOf(lower);
    if (at < 0) {
      mapped += ch;
      continue;
    }
    const us = US_ROW[at]!;
    mapped += ch !== lower ? us.toUpperCase() : us;
  }
  if ([...mapped].length === 1) mapped = mapped.toUpperCase();
  parts[lastIndex] = mapped;
  return parts.join('+');
}

/** The user's own bindings out of the stored value; anything but an object means none. */
function bindingsOf(keybindings: unknown): Record<string, unknown> {
  return typeof keybindings === 'object' && keybindings !== null && !Array.isArray(keybindings) ? (keybindings as Record<string, unknown>) : {};
}

/** A command's effective combination: the user's own (normalised), else the table's. */
export function effectiveCombo(id: string, keybindings: unknown): string {
  const own = bindingsOf(keybindings)[id];
  if (typeof own === 'string' && own.trim() !== '') return normaliseCombo(own);
  return SHORTCUTS.find((s) => s.id === id)?.combo ?? '';
}

/** Combination → command, in table order; the first command keeps a shared combination. */
export function shortcutMap(keybindings: unknown): Map<string, string> {
  const map = new Map<string, string>();
  for (const s of SHORTCUTS) {
    const c = effectiveCombo(s.id, keybindings);
    if (c && !map.has(c)) map.set(c, s.id);
  }
  return map;
}

/** Ids whose effective combination is also another command's. */
export function conflicts(keybindings: unknown): Set<string> {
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
export function withBinding(keybindings: unknown, id: string, combo: string | null): Record<string, unknown> {
  const out = { ...bindingsOf(keybindings) };
  if (combo === null) delete out[id];
  else out[id] = combo;
  return out;
}
