import { describe, expect, it, vi } from 'vitest';
import { isSubsequence, matchItems, moveHighlight, paletteItems, PALETTE_LIMIT } from './palette';

const src = (over: Partial<Parameters<typeof paletteItems>[0]> = {}) => ({
  servers: [{ id: 's1', name: 'Production DB', username: 'pg', host: 'db1' }],
  activeSshTab: false,
  tabs: [{ id: 't1', title: 'notes.txt', kind: 'editor' }, { id: 't2', title: 'bash', kind: 'terminal' }],
  openServer: vi.fn(),
  runAction: vi.fn(),
  switchTool: vi.fn(),
  focusTab: vi.fn(),
  ...over,
});

describe('palette matching', () => {
  it.each<[string, string, boolean]>([
    ['pdc', 'production db', true],
    ['odc', 'production db', true],
    ['db pro', 'production db', false],
    ['', 'anything', true],
    ['dbx', 'production db', false],
    ['n d', 'production db', true],
  ])('%j in %j: %s', (q, text, ok) => expect(isSubsequence(q, text)).toBe(ok));

  it('the first, third and fifth letters of a server name find it; the query is not split at spaces', () => {
    const items = paletteItems(src());
    expect(matchItems(items, 'PDC').map((i) => i.id)).toContain('server:s1');
    expect(matchItems(items, 'pg@db1').map((i) => i.id)).toEqual(['server:s1']);
  });

  it('lists at most 50 matches in item order', () => {
    const servers = Array.from({ length: 80 }, (_, i) => ({ id: `s${i}`, name: `srv${i}`, host: 'h' }));
    const shown = matchItems(paletteItems(src({ servers })), 'srv');
    expect(shown.length).toBe(PALETTE_LIMIT);
    expect(shown[0].id).toBe('server:s0');
  });

  it('orders servers, actions, tools of an SSH tab, then tabs, with their icons', () => {
    const items = paletteItems(src({ activeSshTab: true }));
    expect(items.map((i) => i.group)).toEqual([
      'Сервер',
      ...Array(9).fill('Действие'),
      ...Array(7).fill('Рабочее место'),
      'Вкладка',
      'Вкладка',
    ]);
    expect(items.at(-2)!.icon).toBe('editor');
    expect(items.at(-1)!.icon).toBe('tab');
    expect(items[0]).toMatchObject({ label: 'Production DB', hint: 'pg@db1', icon: 'server' });
  });

  it('without an SSH tab no server tools are offered', () => {
    expect(paletteItems(src()).some((i) => i.group === 'Рабочее место')).toBe(false);
  });

  it('running an item calls its target', () => {
    const s = src();
    const items = paletteItems(s);
    items.find((i) => i.id === 'server:s1')!.run();
    items.find((i) => i.label === 'Журнал действий')!.run();
    expect(s.openServer).toHaveBeenCalledWith('s1');
    expect(s.runAction).toHaveBeenCalledWith('action-log');
  });

  it.each<[number, number, 'ArrowDown' | 'ArrowUp', number]>([
    [0, 3, 'ArrowDown', 1],
    [2, 3, 'ArrowDown', 2],
    [0, 3, 'ArrowUp', 0],
    [0, 0, 'ArrowDown', 0],
  ])('highlight %d of %d after %s is %d', (i, n, k, out) => expect(moveHighlight(i, n, k)).toBe(out));
});

describe('palette keys', () => {
  it('actions with a keyboard command show its current combination, others none', () => {
    const items = paletteItems(src({ comboOf: (c: string) => (c === 'new-terminal' ? 'Ctrl+Alt+T' : c === 'open-settings' ? 'Ctrl+,' : '') }));
    const keys = Object.fromEntries(items.filter((i) => i.keys).map((i) => [i.label, i.keys]));
    expect(keys).toEqual({ 'Новый локальный терминал': 'Ctrl+Alt+T', Настройки: 'Ctrl+,' });
  });
});
