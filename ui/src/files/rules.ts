// The file manager panel's rules, without DOM or React: request numbering, the shown
// list (hidden files, filter, sort), selection, and the texts of types, sizes, dates,
// permissions, menus, questions and properties.
import { sizeText } from '../app/units';

export interface FileEntry {
  name: string;
  type: 'file' | 'dir' | 'link' | string;
  linkType?: 'dir' | 'file' | 'broken' | string | null;
  target?: string | null;
  size: number;
  mtime: number;
  mode?: number;
  /** The server's name could not be read exactly: shown as well as it could be, never acted on. */
  unreadable?: boolean;
}

/** What an unreadable entry says when it is opened or pointed at. */
export const UNREADABLE_TEXT = 'Имя на сервере не прочитать точно - с этой записью ничего не сделать';

/** The name as shown: an unreadable one without the mark (a NUL) the native side ends it with. */
export const shownName = (e: FileEntry) => (e.unreadable ? e.name.replace(/\u0000$/, '') : e.name);

export interface Listing {
  path: string;
  entries: FileEntry[];
  backend?: 'sftp' | 'scp' | string;
}

export type SortCol = 'name' | 'ext' | 'mode' | 'size' | 'mtime';
export type SortDir = 'asc' | 'desc';
export interface SortState {
  col: SortCol;
  dir: SortDir;
}

/** Numbers navigations so that only the answer to the latest one is taken. */
export class RequestCounter {
  private n = 0;
  next(): number {
    this.n += 1;
    return this.n;
  }
  isLatest(id: number): boolean {
    return id === this.n;
  }
}

export const folderLike = (e: FileEntry) => e.type === 'dir' || (e.type === 'link' && e.linkType === 'dir');
export const isHidden = (name: string) => name.startsWith('.') && name !== '.' && name !== '..';

/** The "Тип" column: "папка", nothing for a dot-file without another dot, else the extension. */
export function typeText(e: FileEntry): string {
  if (folderLike(e)) return 'папка';
  const n = e.name;
  const dot = n.lastIndexOf('.');
  if (dot <= 0) return '';
  return n.slice(dot + 1).toLowerCase();
}

export { sizeText };

const two = (n: number) => String(n).padStart(2, '0');

/** Day, month, year, hours and minutes in the Russian order (local time); nothing for 0. */
export function dateText(ms: number): string {
  if (!ms) return '';
  const d = new Date(ms);
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function permText(mode: number | undefined): string {
  const m = (mode ?? 0) & 0o777;
  const letters = 'rwxrwxrwx';
  let s = '';
  for (let i = 0; i < 9; i += 1) s += m & (1 << (8 - i)) ? letters[i] : '-';
  return `${s} (${m.toString(8).padStart(3, '0')})`;
}

const collator = new Intl.Collator('ru', { numeric: true, sensitivity: 'base' });

function compareBy(col: SortCol, a: FileEntry, b: FileEntry): number {
  switch (col) {
    case 'ext':
      return collator.compare(typeText(a), typeText(b));
    case 'mode':
      return ((a.mode ?? 0) & 0o7777) - ((b.mode ?? 0) & 0o7777);
    case 'size':
      return a.size - b.size;
    case 'mtime':
      return a.mtime - b.mtime;
    default:
      return collator.compare(a.name, b.name);
  }
}

/** What the list shows: hidden files and the filter applied, folders first, then the sort. */
export function shownEntries(entries: FileEntry[], o: { showHidden: boolean; filter: string; sort: SortState }): FileEntry[] {
  const f = o.filter.trim().toLowerCase();
  const kept = entries.filter((e) => (o.showHidden || !isHidden(e.name)) && (!f || e.name.toLowerCase().includes(f)));
  const sign = o.sort.dir === 'asc' ? 1 : -1;
  return kept.sort((a, b) => {
    const fa = folderLike(a), fb = folderLike(b);
    if (fa !== fb) return fa ? -1 : 1;
    const c = compareBy(o.sort.col, a, b) * sign;
    return c !== 0 ? c : collator.compare(a.name, b.name);
  });
}

/** A click on a column header. */
export function nextSort(cur: SortState, col: SortCol): SortState {
  if (cur.col === col) return { col, dir: cur.dir === 'asc' ? 'desc' : 'asc' };
  return { col, dir: col === 'mtime' || col === 'size' ? 'desc' : 'asc' };
}

export interface Selection {
  selected: string[]; // in shown order
  anchor: string | null;
}

/** A click on an entry with its modifiers; the selection keeps the shown order. */
export function clickSelect(sel: Selection, name: string, shown: string[], mods: { ctrl?: boolean; shift?: boolean }): Selection {
  const ordered = (set: Set<string>) => shown.filter((n) => set.has(n));
  if (mods.shift) {
    const a = sel.anchor === null ? -1 : shown.indexOf(sel.anchor);
    const b = shown.indexOf(name);
    if (a < 0 || b < 0) return { selected: [name], anchor: name };
    const range = shown.slice(Math.min(a, b), Math.max(a, b) + 1);
    const set = new Set(mods.ctrl ? [...sel.selected, ...range] : range);
    return { selected: ordered(set), anchor: sel.anchor };
  }
  if (mods.ctrl) {
    const set = new Set(sel.selected);
    if (set.has(name)) set.delete(name);
    else set.add(name);
    return { selected: ordered(set), anchor: name };
  }
  return { selected: [name], anchor: name };
}

/** A menu label: the long form for one entry, the short form and the count for several. */
export function menuLabel(long: string, short: string, count: number): string {
  return count > 1 ? `${short} (${count})` : long;
}

export function deleteQuestion(entries: FileEntry[]): string {
  const what = entries.length === 1 ? `«${entries[0]!.name}»` : `${entries.length} элементов`;
  const tail = entries.some((e) => folderLike(e)) ? ' вместе со всем содержимым? Отменить будет нельзя.' : '?';
  return `Удалить ${what}${tail}`;
}

/** "/" + the path's components, each with the path up to it. */
export function pathCrumbs(path: string): { label: string; path: string }[] {
  const out = [{ label: '/', path: '/' }];
  let acc = '';
  for (const part of path.split('/').filter(Boolean)) {
    acc += `/${part}`;
    out.push({ label: part, path: acc });
  }
  return out;
}

export function parentPath(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut <= 0 ? '/' : trimmed.slice(0, cut);
}

export function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') ? `${dir}${name}` : `${dir}/${name}`;
}

/** A rename is applied when the new name differs and is not empty. */
export function renameTarget(dir: string, entry: FileEntry, typed: string): string | null {
  const name = typed.trim();
  if (!name || name === entry.name) return null;
  return joinPath(dir, name);
}

/** The octal text of the permissions editor as a mode, or nothing when it is not one. */
export function parseOctalMode(text: string): number | null {
  const t = text.trim();
  if (!/^[0-7]{1,4}$/.test(t)) return null;
  return parseInt(t, 8);
}

export function kindText(e: FileEntry): string {
  if (e.type === 'dir') return 'Папка';
  if (e.type === 'link') return e.linkType === 'broken' ? 'Сломанная ссылка' : 'Символическая ссылка';
  const ext = typeText(e);
  return ext ? `Файл .${ext}` : 'Файл';
}

export type PropRow = [string, string];

/** The rows of "Свойства": one entry, or a summary of several. */
export function propertyRows(dir: string, entries: FileEntry[], remote: boolean): { title: string; rows: PropRow[] } {
  if (entries.length === 1) {
    const e = entries[0]!;
    const rows: PropRow[] = [
      ['Имя', e.name],
      ['Тип', kindText(e)],
      ['Расположение', dir],
      ['Размер', sizeText(e.size)],
      ['Изменён', dateText(e.mtime)],
    ];
    if (remote) rows.push(['Права', permText(e.mode)]);
    if (e.type === 'link' && e.target) rows.push(['Ссылка', e.target]);
    return { title: 'Свойства', rows };
  }
  const folders = entries.filter(folderLike).length;
  const total = entries.reduce((s, e) => s + e.size, 0);
  return {
    title: `${entries.length} элементов`,
    rows: [
      ['Выделено', String(entries.length)],
      ['Папок', String(folders)],
      ['Файлов', String(entries.length - folders)],
      ['Расположение', dir],
      ['Суммарный размер', sizeText(total)],
    ],
  };
}

export const MIN_COL_WIDTHS: Record<SortCol, number> = { name: 88, ext: 40, mode: 40, size: 56, mtime: 96 };

/**
 * The narrowest a column may be squeezed to in a narrow panel while its texts stay whole
 * at the panel's base size: "папка", "rwxr-xr-x (755)", "999.9 КБ" and "31.12.2026, 23:59".
 */
export const CONTENT_COL_WIDTHS: Record<Exclude<SortCol, 'name'>, number> = { ext: 52, mode: 122, size: 72, mtime: 134 };

/** The width below which a list's rows scroll sideways instead of cutting a column. */
export function columnsMinWidth(cols: SortCol[]): number {
  return cols.reduce((sum, c) => sum + (c === 'name' ? MIN_COL_WIDTHS.name : CONTENT_COL_WIDTHS[c]), 0);
}

/**
 * The grid columns of a list: the name takes what is left (at least 88 px); every other
 * column has its chosen width while there is room and gives way down to its content's
 * width when there is not, never below it, so a narrow panel shows every column whole.
 */
export function columnTemplate(cols: SortCol[], widths: Record<Exclude<SortCol, 'name'>, number>): string {
  return cols
    .map((c) => {
      if (c === 'name') return `minmax(${MIN_COL_WIDTHS.name}px, 1fr)`;
      const least = CONTENT_COL_WIDTHS[c];
      return `minmax(${least}px, ${Math.max(widths[c], least)}px)`;
    })
    .join(' ');
}

/** Stored widths rounded and raised to the minimums. */
export function colWidths(stored: unknown): Record<Exclude<SortCol, 'name'>, number> {
  const src = (stored && typeof stored === 'object' ? stored : {}) as Record<string, unknown>;
  const pick = (k: Exclude<SortCol, 'name'>, d: number) => {
    const v = Number(src[k]);
    return Math.max(MIN_COL_WIDTHS[k], Math.round(Number.isFinite(v) && v > 0 ? v : d));
  };
  return { ext: pick('ext', 64), mode: pick('mode', 52), size: pick('size', 84), mtime: pick('mtime', 136) };
}

/** What opening a single entry does: a message for a broken link, a folder to enter, or nothing. */
export function openAction(e: FileEntry): { kind: 'broken'; text: string } | { kind: 'enter' } | { kind: 'none' } {
  if (e.unreadable) return { kind: 'broken', text: UNREADABLE_TEXT };
  if (e.type === 'link' && e.linkType === 'broken') return { kind: 'broken', text: e.target ? `Сломанная ссылка: ${e.target}` : 'Сломанная ссылка' };
  if (folderLike(e)) return { kind: 'enter' };
  return { kind: 'none' };
}
