import { describe, expect, it } from 'vitest';
import { comboFromEvent, conflicts, effectiveCombo, normaliseCombo, recordKey, SHORTCUTS, shortcutMap, withBinding, type KeyLike } from './shortcuts';

const ev = (code: string, key: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  code,
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('combination of a key press', () => {
  it.each<[string, KeyLike, string | null]>([
    ['a lone modifier gives nothing', ev('ControlLeft', 'Control', { ctrlKey: true }), null],
    ['a lone Shift gives nothing', ev('ShiftLeft', 'Shift', { shiftKey: true }), null],
    ['Russian layout: the key code decides', ev('KeyP', 'З', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+P'],
    ['modifiers in fixed order', ev('KeyA', 'a', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), 'Ctrl+Alt+Shift+Meta+A'],
    ['digit row by code', ev('Digit1', '!', { shiftKey: true }), 'Shift+1'],
    ['digit row by code with Meta', ev('Digit1', '!', { shiftKey: true, metaKey: true }), 'Shift+Meta+1'],
    ['bracket on a Russian layout', ev('BracketRight', 'ъ', { altKey: true }), 'Alt+]'],
    ['bracket on a US layout', ev('BracketRight', ']', { altKey: true }), 'Alt+]'],
    ['comma by code', ev('Comma', 'б', { ctrlKey: true }), 'Ctrl+,'],
    ['named key keeps its name', ev('Tab', 'Tab', { ctrlKey: true }), 'Ctrl+Tab'],
    ['a function key alone', ev('F5', 'F5'), 'F5'],
    ['space is named', ev('Space', ' ', { ctrlKey: true }), 'Ctrl+Space'],
    ['an unknown code with a one-character key is upper-cased', ev('IntlBackslash', 'x', {}), 'X'],
  ])('%s', (_n, e, expected) => {
    expect(comboFromEvent(e)).toBe(expected);
  });
});

describe('normalising a stored combination', () => {
  it.each<[string, string]>([
    ['Ctrl+Shift+з', 'Ctrl+Shift+P'],
    ['Ctrl+Shift+З', 'Ctrl+Shift+P'],
    ['Alt+ъ', 'Alt+]'],
    ['Ctrl+б', 'Ctrl+,'],
    ['Ctrl+ё', 'Ctrl+`'],
    ['Ctrl+Shift+p', 'Ctrl+Shift+P'],
    ['Alt+x', 'Alt+X'],
    ['Ctrl+Tab', 'Ctrl+Tab'],
    ['Ctrl++', 'Ctrl++'],
  ])('%s → %s', (stored, expected) => {
    expect(normaliseCombo(stored)).toBe(expected);
  });
});

describe('effective shortcut map', () => {
  it('a Russian-letter user binding acts as the US key', () => {
    const map = shortcutMap({ 'command-palette': 'Ctrl+Shift+з' });
    expect(map.get('Ctrl+Shift+P')).toBe('command-palette');
  });

  it('defaults apply where the user set nothing', () => {
    const map = shortcutMap({});
    expect(map.get('Ctrl+Shift+T')).toBe('new-terminal');
    expect(map.get('Ctrl+,')).toBe('open-settings');
    expect(map.size).toBe(16);
  });

  it.each<[string, unknown]>([
    ['nothing stored', undefined],
    ['a list in place of the bindings', ['Ctrl+Shift+Q']],
    ['a blank own binding', { 'new-terminal': '  ' }],
  ])('%s leaves the defaults', (_n, kb) => {
    expect(effectiveCombo('new-terminal', kb)).toBe('Ctrl+Shift+T');
    expect(shortcutMap(kb).size).toBe(SHORTCUTS.length);
  });

  it('the first command in table order keeps a shared combination', () => {
    const map = shortcutMap({ 'open-settings': 'Ctrl+Shift+T' });
    expect(map.get('Ctrl+Shift+T')).toBe('new-terminal');
    expect([...map.values()]).not.toContain('open-settings');
  });

  it('a Russian-letter binding takes the palette key and the first command keeps a shared combination', () => {
    const kb = { 'new-terminal': 'Ctrl+Shift+з' };
    expect(effectiveCombo('new-terminal', kb)).toBe('Ctrl+Shift+P');
    expect(shortcutMap(kb).get('Ctrl+Shift+P')).toBe('command-palette');
    expect([...conflicts(kb)].sort()).toEqual(['command-palette', 'new-terminal']);
    expect(conflicts({}).size).toBe(0);
  });
});

describe('recording a combination', () => {
  it.each<[KeyLike, string]>([
    [ev('Escape', 'Escape'), 'cancel'],
    [ev('Backspace', 'Backspace'), 'reset'],
    [ev('Delete', 'Delete'), 'reset'],
    [ev('ControlLeft', 'Control', { ctrlKey: true }), 'wait'],
    [ev('KeyK', 'k', { ctrlKey: true }), 'set'],
  ])('recording %j: %s', (e, kind) => expect(recordKey(e).kind).toBe(kind));

  it('a reset removes the own binding', () => {
    expect(withBinding({ a: 'X', b: 'Y' }, 'a', null)).toEqual({ b: 'Y' });
  });

  it('a set adds to what is stored without changing the stored object', () => {
    const kb = { a: 'X' };
    expect(withBinding(kb, 'b', 'Ctrl+K')).toEqual({ a: 'X', b: 'Ctrl+K' });
    expect(kb).toEqual({ a: 'X' });
  });
});
