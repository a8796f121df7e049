import { describe, expect, it } from 'vitest';
import type { Listing } from '../files/rules';
import { pickerEmpty, pickerRows, pickerServer, PickerSession, pickerStarts, pickMode } from './picker';
import { newTask, type Task } from './rules';

const saved = [
  { id: 'a', name: 'alpha' },
  { id: 'b', name: 'beta' },
  { id: 'c', name: 'gamma' },
];
const task = (extra: Partial<Task> = {}): Task => ({ ...newTask(), name: 't', ...extra });

describe('which server the picker browses', () => {
  it.each<[string, Partial<Task>, string | null, string | null]>([
    ['the first marked server of the task', { serverIds: ['b', 'a'] }, null, 'b'],
    ['a server no longer saved is passed over', { serverIds: ['gone', 'c'] }, null, 'c'],
    ['the chosen environment with its own servers', { serverIds: ['a'], profiles: [{ name: 'prod', serverIds: ['c'], values: {} }] }, 'prod', 'c'],
    ['an environment without servers of its own takes the task\'s', { serverIds: ['a'], profiles: [{ name: 'dev', serverIds: [], values: {} }] }, 'dev', 'a'],
    ['servers only in an environment, none chosen', { serverIds: [], profiles: [{ name: 'prod', serverIds: ['b'], values: {} }] }, null, 'b'],
    ['no server anywhere', { serverIds: [] }, null, null],
    ['only servers that are gone', { serverIds: ['gone'] }, null, null],
  ])('%s', (_, t, env, want) => {
    expect(pickerServer(task(t), env, saved)?.id ?? null).toBe(want);
  });
});

describe('where the browsing starts', () => {
  it.each<[string | undefined, string[]]>([
    [undefined, ['.']],
    ['', ['.']],
    ['  ', ['.']],
    ['/var/www', ['/var/www', '/var', '.']],
    ['/var/www/ ', ['/var/www', '/var', '.']],
    ['/etc', ['/etc', '/', '.']],
    ['/', ['/', '.']],
    ['//', ['/', '.']],
    ['var/www', ['.']],
    ['/var/{{site}}', ['.']],
    ['/var/../etc', ['.']],
  ])('%j', (value, want) => {
    expect(pickerStarts(value)).toEqual(want);
  });
});

describe('the rows of a listing', () => {
  const listing = (path: string, names: [string, string, string?][]): Listing => ({
    path,
    entries: names.map(([name, type, linkType]) => ({ name, type, linkType: linkType ?? null, size: 0, mtime: 0 })),
  });
  const rows = listing('/srv', [
    ['z.txt', 'file'],
    ['b', 'dir'],
    ['a.log', 'file'],
    ['link', 'link', 'dir'],
    ['broken', 'link', 'broken'],
    ['.', 'dir'],
  ]);

  it.each<['folder' | 'any', [string, string, string][]]>([
    [
      'folder',
      [
        ['..', '/', 'open'],
        ['b', '/srv/b', 'open'],
        ['link', '/srv/link', 'open'],
        ['a.log', '/srv/a.log', 'none'],
        ['broken', '/srv/broken', 'none'],
        ['z.txt', '/srv/z.txt', 'none'],
      ],
    ],
    [
      'any',
      [
        ['..', '/', 'open'],
        ['b', '/srv/b', 'open'],
        ['link', '/srv/link', 'open'],
        ['a.log', '/srv/a.log', 'pick'],
        ['broken', '/srv/broken', 'pick'],
        ['z.txt', '/srv/z.txt', 'pick'],
      ],
    ],
  ])('in %s mode folders come first and open', (mode, want) => {
    expect(pickerRows(rows, mode).map((r) => [r.name, r.path, r.action])).toEqual(want);
  });

  it.each<[string, Listing, string[], boolean]>([
    ['the root has no way up', listing('/', [['etc', 'dir']]), ['etc'], false],
    ['an empty folder shows only the way up', listing('/srv/empty', []), ['..'], true],
    ['the dot entries alone are empty', listing('/srv/empty', [['.', 'dir'], ['..', 'dir']]), ['..'], true],
  ])('%s', (_, l, names, empty) => {
    expect(pickerRows(l, 'any').map((r) => r.name)).toEqual(names);
    expect(pickerEmpty(l)).toBe(empty);
  });

  it.each<[string, 'upload' | 'download' | 'sync' | 'command', string | null]>([
    ['an upload target is a folder', 'upload', 'folder'],
    ['a sync target is a folder', 'sync', 'folder'],
    ['a download takes a file or a folder', 'download', 'any'],
    ['other steps have no remote path', 'command', null],
  ])('%s', (_, kind, want) => {
    expect(pickMode(kind)).toBe(want);
  });
});

describe('the session of the picker', () => {
  function harness() {
    const closed: string[] = [];
    let resolve: (id: string) => void = () => {};
    let reject: (e: unknown) => void = () => {};
    const s = new PickerSession(
      () =>
        new Promise<string>((res, rej) => {
          resolve = res;
          reject = rej;
        }),
      async (id) => {
        closed.push(id);
      },
    );
    return { s, closed, resolve: (id: string) => resolve(id), reject: (e: unknown) => reject(e) };
  }

  it.each<[string, (h: ReturnType<typeof harness>) => Promise<unknown>, unknown, string[]]>([
    [
      'opened, then closed with the picker',
      async (h) => {
        const p = h.s.open();
        h.resolve('s1');
        const id = await p;
        h.s.close();
        h.s.close();
        return id;
      },
      's1',
      ['s1'],
    ],
    [
      'the picker closed while connecting: closed once it exists',
      async (h) => {
        const p = h.s.open();
        h.s.close();
        h.resolve('s2');
        return p;
      },
      null,
      ['s2'],
    ],
    [
      'a refused open leaves nothing to close',
      async (h) => {
        const p = h.s.open();
        h.reject(new Error('нет'));
        const r = await p.catch((e: Error) => e.message);
        h.s.close();
        return r;
      },
      'нет',
      [],
    ],
  ])('%s', async (_, act, want, closedIds) => {
    const h = harness();
    expect(await act(h)).toBe(want);
    await Promise.resolve();
    expect(h.closed).toEqual(closedIds);
  });
});
