import { describe, expect, it } from 'vitest';
import {
  RequestCounter,
  clickSelect,
  colWidths,
  columnTemplate,
  columnsMinWidth,
  deleteQuestion,
  menuLabel,
  nextSort,
  openAction,
  parentPath,
  parseOctalMode,
  pathCrumbs,
  permText,
  propertyRows,
  renameTarget,
  shownEntries,
  shownName,
  UNREADABLE_TEXT,
  sizeText,
  typeText,
  type FileEntry,
} from './rules';

const f = (name: string, over: Partial<FileEntry> = {}): FileEntry => ({ name, type: 'file', size: 0, mtime: 0, mode: 0o644, ...over });
const d = (name: string, over: Partial<FileEntry> = {}): FileEntry => f(name, { type: 'dir', ...over });

describe('requests', () => {
  it('drops an answer that is not for the latest navigation', () => {
    const c = new RequestCounter();
    const first = c.next();
    const second = c.next();
    expect(c.isLatest(first)).toBe(false);
    expect(c.isLatest(second)).toBe(true);
  });
});

describe('texts', () => {
  it.each([
    [d('src'), 'папка'],
    [f('link', { type: 'link', linkType: 'dir' }), 'папка'],
    [f('.bashrc'), ''],
    [f('.config.json'), 'json'],
    [f('Makefile'), ''],
    [f('a.TAR.GZ'), 'gz'],
  ])('type of %o is %s', (e, want) => expect(typeText(e)).toBe(want));

  it.each([
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1.0 КБ'],
    [1536, '1.5 КБ'],
    [1024 * 1024, '1.0 МБ'],
    [3 * 1024 ** 3, '3.00 ГБ'],
  ])('size %d is %s', (n, want) => expect(sizeText(n)).toBe(want));

  it.each([
    [0o755, 'rwxr-xr-x (755)'],
    [0o40750, 'rwxr-x--- (750)'],
    [0, '--------- (000)'],
    [0o4644, 'rw-r--r-- (644)'],
  ])('permissions %o read %s', (m, want) => expect(permText(m)).toBe(want));

  it('menu labels take the short form with the count', () => {
    expect(menuLabel('Открыть во встроенном редакторе', 'Во встроенном редакторе', 1)).toBe('Открыть во встроенном редакторе');
    expect(menuLabel('Открыть во встроенном редакторе', 'Во встроенном редакторе', 3)).toBe('Во встроенном редакторе (3)');
  });

  it.each([
    [[f('a.txt')], 'Удалить «a.txt»?'],
    [[f('a'), f('b')], 'Удалить 2 элементов?'],
    [[d('x')], 'Удалить «x» вместе со всем содержимым? Отменить будет нельзя.'],
    [[f('a'), d('x')], 'Удалить 2 элементов вместе со всем содержимым? Отменить будет нельзя.'],
  ])('delete question for %o', (list, want) => expect(deleteQuestion(list)).toBe(want));
});

describe('shown list', () => {
  const list = [f('b10.txt', { size: 5 }), f('B2.txt', { size: 50 }), d('zeta', { size: 4096 }), d('Альфа', { size: 1 }), f('.hidden', { size: 9 }), f('ёж', { size: 1 })];
  const names = (o: Parameters<typeof shownEntries>[1]) => shownEntries(list, o).map((e) => e.name);

  it.each([
    // Russian collation: Cyrillic before Latin, ё beside е, digit runs by value, case ignored.
    [{ col: 'name', dir: 'asc' }, ['Альфа', 'zeta', 'ёж', 'B2.txt', 'b10.txt']],
    [{ col: 'name', dir: 'desc' }, ['zeta', 'Альфа', 'b10.txt', 'B2.txt', 'ёж']],
    [{ col: 'size', dir: 'desc' }, ['zeta', 'Альфа', 'B2.txt', 'b10.txt', 'ёж']],
    [{ col: 'size', dir: 'asc' }, ['Альфа', 'zeta', 'ёж', 'b10.txt', 'B2.txt']],
  ] as const)('sorted by %o', (sort, want) => expect(names({ showHidden: false, filter: '', sort })).toEqual(want));

  it('shows hidden files on request and filters without regard to case', () => {
    expect(names({ showHidden: true, filter: '', sort: { col: 'name', dir: 'asc' } })).toContain('.hidden');
    expect(names({ showHidden: false, filter: 'B1', sort: { col: 'name', dir: 'asc' } })).toEqual(['b10.txt']);
    expect(names({ showHidden: false, filter: 'АЛЬ', sort: { col: 'name', dir: 'asc' } })).toEqual(['Альфа']);
  });

  it.each([
    [{ col: 'name', dir: 'asc' }, 'name', { col: 'name', dir: 'desc' }],
    [{ col: 'name', dir: 'asc' }, 'size', { col: 'size', dir: 'desc' }],
    [{ col: 'size', dir: 'desc' }, 'mtime', { col: 'mtime', dir: 'desc' }],
    [{ col: 'size', dir: 'desc' }, 'ext', { col: 'ext', dir: 'asc' }],
    [{ col: 'mode', dir: 'desc' }, 'mode', { col: 'mode', dir: 'asc' }],
  ] as const)('from %o a click on %s sorts %o', (cur, col, want) => expect(nextSort(cur, col)).toEqual(want));
});

describe('selection', () => {
  const shown = ['a', 'b', 'c', 'd', 'e'];
  it.each([
    ['click', { selected: ['a', 'b'], anchor: 'a' }, 'c', {}, { selected: ['c'], anchor: 'c' }],
    ['ctrl adds', { selected: ['d'], anchor: 'd' }, 'b', { ctrl: true }, { selected: ['b', 'd'], anchor: 'b' }],
    ['ctrl removes', { selected: ['b', 'd'], anchor: 'd' }, 'd', { ctrl: true }, { selected: ['b'], anchor: 'd' }],
    ['shift range', { selected: ['d'], anchor: 'd' }, 'b', { shift: true }, { selected: ['b', 'c', 'd'], anchor: 'd' }],
    ['shift without anchor', { selected: [], anchor: null }, 'c', { shift: true }, { selected: ['c'], anchor: 'c' }],
    ['shift with an anchor not shown', { selected: ['zz'], anchor: 'zz' }, 'c', { shift: true }, { selected: ['c'], anchor: 'c' }],
    ['ctrl+shift adds the range', { selected: ['a'], anchor: 'd' }, 'e', { ctrl: true, shift: true }, { selected: ['a', 'd', 'e'], anchor: 'd' }],
  ])('%s', (_, sel, name, mods, want) => expect(clickSelect(sel, name, shown, mods)).toEqual(want));
});

describe('paths and edits', () => {
  it('splits the path bar from the root', () => {
    expect(pathCrumbs('/home/u')).toEqual([
      { label: '/', path: '/' },
      { label: 'home', path: '/home' },
      { label: 'u', path: '/home/u' },
    ]);
    expect(pathCrumbs('/')).toEqual([{ label: '/', path: '/' }]);
    expect(parentPath('/home/u')).toBe('/home');
    expect(parentPath('/home')).toBe('/');
    expect(parentPath('/')).toBe('/');
  });
  it.each([
    ['b', '/d/b'],
    ['  ', null],
    ['a', null],
  ])('rename of a to %j gives %j', (typed, want) => expect(renameTarget('/d', f('a'), typed)).toBe(want));
  it.each([
    ['750', 0o750],
    ['0644', 0o644],
    ['4755', 0o4755],
    ['8', null],
    ['', null],
    ['77777', null],
  ])('mode %j is %j', (t, want) => expect(parseOctalMode(t)).toBe(want));
  it('raises column widths to their minimums', () => {
    expect(colWidths({ ext: 10, mode: 52.6, size: 'x', mtime: 200 })).toEqual({ ext: 40, mode: 53, size: 84, mtime: 200 });
  });
  it('scrolls a narrow list sideways from the columns\' least widths on', () => {
    expect(columnsMinWidth(['name', 'ext', 'mode', 'size', 'mtime'])).toBe(88 + 52 + 122 + 72 + 134);
    expect(columnsMinWidth(['name'])).toBe(88);
  });
  it('lets the columns give way down to their texts\' widths in a narrow panel, and no further', () => {
    const w = colWidths({ ext: 64, mode: 52, size: 84, mtime: 136 });
    expect(columnTemplate(['name', 'ext', 'mode', 'size', 'mtime'], w)).toBe(
      'minmax(88px, 1fr) minmax(52px, 64px) minmax(122px, 122px) minmax(72px, 84px) minmax(134px, 136px)',
    );
  });
});

describe('properties and opening', () => {
  it('describes one entry and sums several', () => {
    const one = propertyRows('/d', [f('x.conf', { size: 2048, mode: 0o100640 })], true);
    expect(one.title).toBe('Свойства');
    expect(one.rows).toContainEqual(['Тип', 'Файл .conf']);
    expect(one.rows).toContainEqual(['Права', 'rw-r----- (640)']);
    expect(propertyRows('/d', [f('l', { type: 'link', linkType: 'broken', target: '/gone' })], false).rows).toEqual([
      ['Имя', 'l'],
      ['Тип', 'Сломанная ссылка'],
      ['Расположение', '/d'],
      ['Размер', '0 Б'],
      ['Изменён', ''],
      ['Ссылка', '/gone'],
    ]);
    const many = propertyRows('/d', [d('a', { size: 10 }), f('b', { size: 5 }), f('c', { type: 'link', linkType: 'dir' })], true);
    expect(many.title).toBe('3 элементов');
    expect(many.rows).toEqual([
      ['Выделено', '3'],
      ['Папок', '2'],
      ['Файлов', '1'],
      ['Расположение', '/d'],
      ['Суммарный размер', '15 Б'],
    ]);
  });
  it('opens folders, reports broken links', () => {
    expect(openAction(f('l', { type: 'link', linkType: 'broken', target: 'x' }))).toEqual({ kind: 'broken', text: 'Сломанная ссылка: x' });
    expect(openAction(f('l', { type: 'link', linkType: 'broken' }))).toEqual({ kind: 'broken', text: 'Сломанная ссылка' });
    expect(openAction(f('l', { type: 'link', linkType: 'dir' }))).toEqual({ kind: 'enter' });
    expect(openAction(f('x'))).toEqual({ kind: 'none' });
  });
  it('never opens an entry whose name could not be read, and shows it without its mark', () => {
    const odd = f('re?ort.txt\u0000', { unreadable: true });
    expect(openAction(odd)).toEqual({ kind: 'broken', text: UNREADABLE_TEXT });
    expect(openAction(d('sub\u0000', { unreadable: true })).kind).toBe('broken');
    expect(shownName(odd)).toBe('re?ort.txt');
    expect(shownName(f('a\u0000b'))).toBe('a\u0000b');
  });
});
