import { describe, expect, it } from 'vitest';
import { comboFromEvent, normalizeCombo, shortcutMap, type KeyLike } from './shortcuts';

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
    ['Russian layout: the key code decides', ev('KeyP', 'З', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+P'],
    ['modifiers in fixed order', ev('KeyA', 'a', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), 'Ctrl+Alt+Shift+Meta+A'],
    ['digit row by code', ev('Digit1', '!', { shiftKey: true }), 'Shift+1'],
    ['bracket on a Russian layout', ev('BracketRight', 'ъ', { altKey: true }), 'Alt+]'],
    ['comma by code', ev('Comma', 'б', { ctrlKey: true }), 'Ctrl+,'],
    ['named key keeps its name', ev('Tab', 'Tab', { ctrlKey: true }), 'Ctrl+Tab'],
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
    ['Ctrl+Tab', 'Ctrl+Tab'],
    ['Ctrl++', 'Ctrl++'],
  ])('%s → %s', (stored, expected) => {
    expect(normalizeCombo(stored)).toBe(expected);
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
    expect(map.size).toBe(13);
  });

  it('the first command in table order keeps a shared combination', () => {
    const map = shortcutMap({ 'open-settings': 'Ctrl+Shift+T' });
    expect(map.get('Ctrl+Shift+T')).toBe('new-terminal');
    expect([...map.values()]).not.toContain('open-settings');
  });
});
