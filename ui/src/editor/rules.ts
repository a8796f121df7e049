// Rules of the remote file editor, the image preview, the remote edits list and the
// comparison view. No DOM or React here: the views only paint what these decide.
import type { IconName } from '../icons/Icon';
import { sizeText } from '../app/units';

export type SyntaxMode =
  | 'dockerfile'
  | 'nginx'
  | 'python'
  | 'javascript'
  | 'typescript'
  | 'json'
  | 'yaml'
  | 'toml'
  | 'markdown'
  | 'html'
  | 'css'
  | 'shell'
  | 'properties'
  | 'plain';

const BY_EXT: Record<string, SyntaxMode> = {
  py: 'python',
  js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript', vue: 'javascript',
  ts: 'typescript', tsx: 'typescript',
  json: 'json', json5: 'json',
  yaml: 'yaml', yml: 'yaml',
  toml: 'toml',
  md: 'markdown', markdown: 'markdown',
  html: 'html', htm: 'html', xml: 'html', svg: 'html',
  css: 'css', scss: 'css', less: 'css',
  sh: 'shell', bash: 'shell', zsh: 'shell', fish: 'shell', env: 'shell',
  ini: 'properties', cfg: 'properties', conf: 'properties', config: 'properties', properties: 'properties', editorconfig: 'properties',
};

/** The last component of a remote path or a label ("сервер: /etc/x" gives "x"). */
export function baseName(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1]! : path;
}

function extension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot >= 0 ? name.slice(dot + 1) : '';
}

/** The syntax mode of a file name, case ignored. */
export function syntaxMode(fileName: string): SyntaxMode {
  const name = baseName(fileName).toLowerCase();
  if (name.startsWith('dockerfile')) return 'dockerfile';
  if (name === 'nginx.conf' || name.endsWith('.nginx')) return 'nginx';
  return BY_EXT[extension(name)] ?? 'plain';
}

const TEXT_EXT = new Set(
  ('txt md markdown log py js jsx ts tsx mjs cjs json json5 yaml yml toml ini cfg conf config env sh bash zsh fish ps1 bat cmd ' +
    'html htm xml svg css scss less sql go rs rb php pl lua c h cpp hpp cc java kt gradle properties gitignore dockerignore ' +
    'editorconfig csv tsv nginx service tf vue').split(' '),
);
const TEXT_NAMES = new Set(
  ('dockerfile makefile jenkinsfile vagrantfile procfile .gitignore .dockerignore .env .bashrc .bash_profile .profile .zshrc ' +
    '.vimrc .editorconfig readme license changelog').split(' '),
);
const IMAGE_EXT = new Set('png jpg jpeg gif webp bmp ico svg'.split(' '));

export function isTextName(name: string): boolean {
  const n = name.toLowerCase();
  return TEXT_NAMES.has(n) || n.startsWith('dockerfile') || (n.includes('.') && TEXT_EXT.has(extension(n)));
}

export function isImageName(name: string): boolean {
  const n = name.toLowerCase();
  return n.includes('.') && IMAGE_EXT.has(extension(n));
}

/** What the editor tab shows for a file: its image, or its text. Svg is shown as text. */
export function editorKind(name: string): 'image' | 'text' | null {
  if (isImageName(name) && extension(name.toLowerCase()) !== 'svg') return 'image';
  if (isTextName(name)) return 'text';
  return null;
}

const MIME: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', bmp: 'image/bmp', ico: 'image/x-icon',
};
export function imageMime(name: string): string {
  return MIME[extension(name.toLowerCase())] ?? 'application/octet-stream';
}

// ---------------------------------------------------------------- the editor

export interface RemoteText {
  content: string;
  eol: string;
  mode: number;
  mtime: number;
  binary?: boolean;
  tooLarge?: boolean;
}

export type ViewState = 'loading' | 'ready' | 'toolarge' | 'binary' | 'error';
export type SaveState = 'idle' | 'saving' | 'saved' | 'error';

export interface EditorState {
  view: ViewState;
  saved: string;
  text: string;
  mode: number;
  mtime: number;
  eol: string;
  save: SaveState;
  error: string;
}

export const initialEditor: EditorState = { view: 'loading', saved: '', text: '', mode: 0, mtime: 0, eol: 'lf', save: 'idle', error: '' };

export const LOADING_TEXT = 'Загрузка файла…';
export const TOO_LARGE_TEXT = 'Файл слишком большой для встроенного просмотра.';
export const BINARY_TEXT = 'Это бинарный файл - откройте его скачиванием.';
export const CONFLICT_QUESTION = 'Файл изменился на сервере с момента открытия. Перезаписать своей версией?';

export function afterRead(s: EditorState, r: RemoteText): EditorState {
  if (r.tooLarge) return { ...s, view: 'toolarge' };
  if (r.binary) return { ...s, view: 'binary' };
  return { ...s, view: 'ready', saved: r.content, text: r.content, mode: r.mode, mtime: r.mtime, eol: r.eol };
}

export function afterReadError(s: EditorState, error: string): EditorState {
  return { ...s, view: 'error', error };
}

export function isDirty(s: EditorState): boolean {
  return s.view === 'ready' && s.text !== s.saved;
}

/** A change of the text; one after a successful save turns the save state back to idle. */
export function edited(s: EditorState, text: string): EditorState {
  return { ...s, text, save: s.save === 'saved' ? 'idle' : s.save };
}

export type SaveAnswer = { ok?: boolean; conflict?: boolean; mtime?: number; error?: string };

/** What a save's answer means: the question, the new saved text, or an error. */
export function saveOutcome(a: SaveAnswer): { kind: 'conflict' } | { kind: 'saved'; mtime?: number } | { kind: 'error'; text: string } {
  if (a?.conflict) return { kind: 'conflict' };
  if (a?.ok) return { kind: 'saved', mtime: typeof a.mtime === 'number' ? a.mtime : undefined };
  return { kind: 'error', text: a?.error || 'Не удалось сохранить' };
}

export function afterSaved(s: EditorState, text: string, mtime?: number): EditorState {
  return { ...s, saved: text, mtime: mtime ?? s.mtime, save: 'saved', error: '' };
}

export function saveText(s: EditorState): string {
  if (s.save === 'saving') return 'Сохранение…';
  if (s.save === 'saved') return 'Сохранено';
  if (s.save === 'error') return `Ошибка${s.error ? `: ${s.error}` : ''}`;
  return '';
}

// ---------------------------------------------------------------- remote edits list

export type EditState = 'opened' | 'uploading' | 'synced' | 'conflict' | 'error' | 'stopped';

export interface EditRow {
  remotePath: string;
  state: EditState;
  error: string | null;
}

/** The watched files of one session after an `sftp-edit-status` event; "stopped" removes. */
export function applyEditStatus(rows: EditRow[], sessionId: string, ev: { sessionId?: string; remotePath?: string; state?: string; error?: string | null }): EditRow[] {
  if (ev.sessionId !== sessionId || typeof ev.remotePath !== 'string') return rows;
  const rest = rows.filter((r) => r.remotePath !== ev.remotePath);
  if (ev.state === 'stopped') return rest;
  const row: EditRow = { remotePath: ev.remotePath, state: (ev.state as EditState) ?? 'opened', error: ev.error ?? null };
  const at = rows.findIndex((r) => r.remotePath === ev.remotePath);
  if (at < 0) return [...rows, row];
  const out = [...rows];
  out[at] = row;
  return out;
}

export function editSign(state: EditState): IconName {
  return state === 'opened' ? 'edit' : state === 'uploading' ? 'upload' : state === 'synced' ? 'done' : 'warning';
}

export function editStateText(state: EditState): string {
  switch (state) {
    case 'opened': return 'редактируется';
    case 'uploading': return 'заливка…';
    case 'synced': return 'сохранено';
    case 'conflict': return 'изменён на сервере';
    default: return 'ошибка';
  }
}

// ---------------------------------------------------------------- comparison view

export interface DiffSideInfo {
  label: string;
  lines: number;
  bytes: number;
  sha256: string;
}
export interface DiffLine {
  tag: string;
  a: number | null;
  b: number | null;
  text: string;
}
export interface FileDiff {
  a: string;
  b: string;
  sideA?: DiffSideInfo;
  sideB?: DiffSideInfo;
  same: boolean;
  binary?: boolean;
  added?: number;
  removed?: number;
  lines?: DiffLine[];
  note?: string;
  truncated?: string;
  /** The comparison gave up: the files share too little for a line-by-line view. */
  tooDifferent?: boolean;
}

export { sizeText };

export function sideText(s: DiffSideInfo): string {
  return `${s.lines} стр · ${sizeText(s.bytes)}`;
}

export function shortSha(sha: string): string {
  return `sha256 ${sha.slice(0, 12)}`;
}

export function sameDigests(d: FileDiff): boolean {
  return !!d.sideA && !!d.sideB && d.sideA.sha256 === d.sideB.sha256;
}

export function verdict(d: FileDiff): string {
  if (d.same) return 'Файлы совпадают побайтово';
  if (d.tooDifferent) return 'Файлы различаются';
  return `+${d.added ?? 0} −${d.removed ?? 0}${sameDigests(d) ? ' · суммы совпали' : ''}`;
}

export function lineSign(tag: string): string {
  return tag === 'add' ? '+' : tag === 'del' ? '−' : ' ';
}

/** The syntax of the comparison: side a's label, else `a`. */
export function diffMode(d: FileDiff): SyntaxMode {
  return syntaxMode(d.sideA?.label ?? d.a);
}

/** A diff side from the card's fields: a server path when a session is chosen. */
export function diffSide(sessionId: string, path: string): { sessionId?: string; path: string } {
  return sessionId ? { sessionId, path } : { path };
}

/** Where the server's file browser of a comparison side opens: the folder of an absolute path typed, else the login's home. */
export function browseStart(typed: string): string {
  const t = typed.trim();
  if (!t.startsWith('/')) return '.';
  if (t.endsWith('/')) return t.replace(/\/+$/, '') || '/';
  const cut = t.lastIndexOf('/');
  return cut <= 0 ? '/' : t.slice(0, cut);
}
