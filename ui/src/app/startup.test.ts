import { describe, expect, it } from 'vitest';
import { leaves } from '../tabs/tree';
import { startupTabs } from './startup';

const ids = () => {
  let n = 0;
  return () => `i${++n}`;
};
const servers = [
  { id: 'a', name: 'A', host: 'a' },
  { id: 'b', name: 'B', host: 'b' },
];
const leaf = (serverId: string) => ({ t: 'leaf', kind: 'ssh', serverId, title: serverId.toUpperCase() });
const layout = [
  { title: 'A', root: leaf('a'), sftpOpen: true, workspace: 'docker' },
  { title: 'B', root: leaf('b'), sftpOpen: false, workspace: 'terminal' },
];

describe('start-up tabs', () => {
  it('restores every saved tab with its tool and file manager', () => {
    const s = startupTabs({ restoreTabsOnStart: true }, layout, null, servers, ids());
    expect(s.tabs.map((t) => [t.title, t.sftpOpen, t.workspace])).toEqual([
      ['A', true, 'docker'],
      ['B', false, 'terminal'],
    ]);
    expect(s.active).toBe(s.tabs[1]!.key);
  });

  it('with only the file-manager restore, reopens the tabs that had it and the servers of remembered windows', () => {
    const aux = { windows: [{ kind: 'sftp', serverId: 'b', x: 0, y: 0, w: 1, h: 1 }] };
    const s = startupTabs({ restoreAuxOnStart: true }, layout, aux, servers, ids());
    expect(s.tabs.map((t) => [t.title, t.sftpOpen, t.workspace])).toEqual([
      ['A', true, 'docker'],
      ['B', false, 'terminal'],
    ]);
  });

  it('a remembered window of a server without a saved tab opens a new tab for it', () => {
    const aux = { windows: [{ kind: 'sftp', serverId: 'b' }] };
    const s = startupTabs({ restoreAuxOnStart: true }, [], aux, servers, ids());
    expect(s.tabs).toHaveLength(1);
    expect(leaves(s.tabs[0]!.root)[0]).toMatchObject({ kind: 'ssh', serverId: 'b' });
  });

  it('falls back to a local terminal when asked, and to nothing otherwise', () => {
    expect(startupTabs({ openLocalOnStart: true }, layout, null, servers, ids()).tabs[0]!.title).toBe('Локальный терминал');
    expect(startupTabs({}, layout, null, servers, ids()).tabs).toEqual([]);
  });

  it('panes of servers that no longer exist are not restored', () => {
    const s = startupTabs({ restoreTabsOnStart: true }, layout, null, [servers[1]!], ids());
    expect(s.tabs.map((t) => t.title)).toEqual(['B']);
  });
});
