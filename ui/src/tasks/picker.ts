// The rules of "Выбрать файл на сервере": which server of the task it browses, where
// the browsing starts, what the rows of a listing are and what a click on one does,
// and the life of the session it opens for the browsing.

import { folderLike, joinPath, parentPath, type Listing } from '../files/rules';
import { runServers, type StepKind, type Task } from './rules';

/** An upload or sync target is a folder; a download takes a file or a whole folder. */
export type PickMode = 'folder' | 'any';

export function pickMode(kind: StepKind): PickMode | null {
  switch (kind) {
    case 'upload':
    case 'sync':
      return 'folder';
    case 'download':
      return 'any';
    default:
      return null;
  }
}

export interface PickServer {
  id: string;
  name: string;
}

/**
 * The server the picker lists: the first of the servers the run would use (the chosen
 * environment's own, else the task's) that is still saved. Paths are the same on every
 * server of a task, so one of them stands for all.
 */
export function pickerServer(task: Task, environment: string | null, saved: PickServer[]): PickServer | null {
  const ids = runServers(task, environment);
  const pool = ids.length > 0 ? ids : task.profiles.flatMap((p) => p.serverIds);
  for (const id of pool) {
    const s = saved.find((x) => x.id === id);
    if (s) return s;
  }
  return null;
}

/**
 * The folders to try in order for the first listing: the field's path itself, then its
 * parent (the path may name a file, or a folder not made yet), then the login folder.
 * A path with a reference, a relative one or one with ".." starts at the login folder.
 */
export function pickerStarts(value: string | undefined): string[] {
  const v = (value ?? '').trim();
  if (!v.startsWith('/') || v.includes('{{') || v.split('/').includes('..')) return ['.'];
  const self = v.length > 1 ? v.replace(/\/+$/, '') || '/' : v;
  const out = [self];
  const parent = parentPath(self);
  if (parent !== self) out.push(parent);
  out.push('.');
  return out;
}

export interface PickRow {
  name: string;
  path: string;
  folder: boolean;
  /** What a click does: open the folder, take the file, or nothing (a file in folder mode). */
  action: 'open' | 'pick' | 'none';
}

/** ".." first (except at the root), then folders, then files, each by name. */
export function pickerRows(listing: Listing, mode: PickMode): PickRow[] {
  const rows: PickRow[] = [];
  if (listing.path !== '/') rows.push({ name: '..', path: parentPath(listing.path), folder: true, action: 'open' });
  const entries = listing.entries.filter((e) => e.name !== '.' && e.name !== '..');
  entries.sort((a, b) => Number(folderLike(b)) - Number(folderLike(a)) || a.name.localeCompare(b.name));
  for (const e of entries) {
    const folder = folderLike(e);
    rows.push({ name: e.name, path: joinPath(listing.path, e.name), folder, action: folder ? 'open' : mode === 'any' ? 'pick' : 'none' });
  }
  return rows;
}

/** Whether a listing shows nothing but the way up. */
export const pickerEmpty = (listing: Listing): boolean => !listing.entries.some((e) => e.name !== '.' && e.name !== '..');

/**
 * The session the picker browses through: opened once, closed when the picker goes,
 * also when it goes before the server has answered (the session is then closed as
 * soon as it exists, never left open behind a closed picker).
 */
export class PickerSession {
  private id: string | null = null;
  private done = false;

  constructor(
    private readonly openSession: () => Promise<string>,
    private readonly closeSession: (id: string) => Promise<unknown>,
  ) {}

  /** The session id, or null when the picker was closed meanwhile. Throws the open's refusal. */
  async open(): Promise<string | null> {
    const id = await this.openSession();
    if (this.done) {
      void this.closeSession(id).catch(() => {});
      return null;
    }
    this.id = id;
    return id;
  }

  close(): void {
    if (this.done) return;
    this.done = true;
    if (this.id !== null) void this.closeSession(this.id).catch(() => {});
    this.id = null;
  }
}
