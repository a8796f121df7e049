import { describe, expect, it } from 'vitest';
import {
  activeLeaf,
  activeTab,
  broadcastTargets,
  canDetach,
  closePane,
  detachedInfoFromQuery,
  closeTab,
  emptyTabs,
  normalizeTool,
  openLocal,
  openServer,
  openToolsTab,
  reattachTab,
  restartPane,
  restoredTabs,
  savedLayout,
  serverPane,
  serverState,
  splitActive,
  stepPane,
  stepTab,
  toggleSftp,
  updatePane,
  type TabsState,
} from './model';
import * as M from './model';
import { fromSaved, leaves, paneKindOfServer, setSplitShare, stepLeaf, type PaneNode } from './tree';

function ids() {
  let n = 0;
  return () => `id${++n}`;
}

const web = { id: 's1', name: 'web', host: 'web.example', username: 'root' };
const db = { id: 's2', name: 'db', host: 'db.example', username: 'pg' };

function withSession(s: TabsState, paneId: string, sessionId: string, status: 'connected' | 'closed' = 'connected') {
  return updatePane(s, paneId, (l) => ({ ...l, sessionId, status }));
}

describe('pane tree', () => {
  it('closing the only pane of a tab closes the tab and its session', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    const pane = activeLeaf(s)!;
    s = withSession(s, pane.id, 'sess-1');
    const r = closePane(s, s.active!, pane.id);
    expect(r.state.tabs).toEqual([]);
    expect(r.state.active).toBeNull();
    expect(r.close).toEqual(['sess-1']);
  });

  it('splitting puts the new pane after the target, 50/50, and makes it active', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    const first = activeLeaf(s)!.id;
    s = splitActive(s, 'row', null, id);
    const tab = activeTab(s)!;
    expect(tab.root).toMatchObject({ type: 'split', dir: 'row', sizes: [50, 50] });
    const ls = leaves(tab.root);
    expect(ls.map((l) => l.id)[0]).toBe(first);
    expect(ls[1]).toMatchObject({ kind: 'local', title: 'Локальный терминал' });
    expect(tab.activePane).toBe(ls[1]!.id);
  });

  it('closing a pane lets its sibling take the parent place and keeps the active pane when it survives', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    const a = activeLeaf(s)!.id;
    s = splitActive(s, 'row', db, id);
    const b = activeLeaf(s)!.id;
    s = splitActive(s, 'col', null, id);
    const c = activeLeaf(s)!.id;
    // Tree: row(a, col(b, c)); active c. Closing b leaves row(a, c).
    const r = closePane(s, s.active!, b);
    const root = activeTab(r.state)!.root as PaneNode;
    expect(root.type === 'split' && root.children.map((n) => n.id)).toEqual([a, c]);
    expect(activeTab(r.state)!.activePane).toBe(c);
    // Closing the active one makes the first leaf active.
    const r2 = closePane(r.state, r.state.active!, c);
    expect(activeTab(r2.state)!.activePane).toBe(a);
    expect(activeTab(r2.state)!.root!.type).toBe('leaf');
  });

  it.each<[string, number, number]>([
    ['a share below 10 % is held at 10', 3, 10],
    ['a share above 90 % is held at 90', 97, 90],
    ['a share inside the range is taken', 37, 37],
  ])('%s', (_n, pct, expected) => {
    const id = ids();
    let s = openLocal(emptyTabs(), id);
    s = splitActive(s, 'row', null, id);
    const root = activeTab(s)!.root!;
    const next = setSplitShare(root, root.id, pct);
    expect(next.type === 'split' && next.sizes).toEqual([expected, 100 - expected]);
  });

  it('next and previous pane cycle in leaf order; one pane stays', () => {
    const id = ids();
    let s = openLocal(emptyTabs(), id);
    const a = activeLeaf(s)!.id;
    expect(stepPane(s, 1)).toBe(s);
    s = splitActive(s, 'row', null, id);
    const b = activeLeaf(s)!.id;
    s = splitActive(s, 'row', null, id);
    const c = activeLeaf(s)!.id;
    const root = activeTab(s)!.root;
    expect([stepLeaf(root, c, 1), stepLeaf(root, a, -1), stepLeaf(root, a, 1)]).toEqual([a, c, b]);
  });
});

describe('tabs', () => {
  it('closing the active tab makes the last remaining tab active; closing another keeps it', () => {
    const id = ids();
    let s = openLocal(emptyTabs(), id);
    const t1 = s.active!;
    s = openServer(s, web, id);
    const t2 = s.active!;
    s = openServer(s, db, id);
    const t3 = s.active!;
    s = { ...s, active: t1 };
    expect(closeTab(s, t1).state.active).toBe(t3);
    expect(closeTab(s, t2).state.active).toBe(t1);
  });

  it('closing a tab closes every session in it', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    s = withSession(s, activeLeaf(s)!.id, 'x1');
    s = splitActive(s, 'col', null, id);
    s = withSession(s, activeLeaf(s)!.id, 'x2');
    expect(closeTab(s, s.active!).close.sort()).toEqual(['x1', 'x2']);
  });

  it('next and previous tab are cyclic and do nothing with one tab', () => {
    const id = ids();
    let s = openLocal(emptyTabs(), id);
    expect(stepTab(s, 1)).toBe(s);
    const first = s.active;
    s = openLocal(s, id);
    expect(stepTab(s, 1).active).toBe(first);
    expect(stepTab(s, -1).active).toBe(first);
  });

  it('the tools tab is opened once and then activated', () => {
    const id = ids();
    let s = openToolsTab(emptyTabs(), id);
    const tools = s.active;
    s = openLocal(s, id);
    s = openToolsTab(s, id);
    expect(s.active).toBe(tools);
    expect(s.tabs.filter((t) => t.kind === 'tools')).toHaveLength(1);
  });

  it('the tools tab remembers the connected SSH pane it was asked for from', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    const webTab = s.active!;
    s = withSession(s, activeLeaf(s)!.id, 'w1');
    s = openServer(s, db, id);
    const dbTab = s.active!;
    s = withSession(s, activeLeaf(s)!.id, 'd1', 'closed');
    s = openLocal(s, id);
    const localTab = s.active!;
    const toolsOf = (x: TabsState) => x.tabs.find((t) => t.kind === 'tools')!;
    // From a local pane: no session; from a connected one: that session; from a closed
    // one or from the tools tab itself: the last one stays.
    const steps: [string | null, { sessionId: string; seq: number } | undefined][] = [
      [localTab, undefined],
      [webTab, { sessionId: 'w1', seq: 1 }],
      [dbTab, { sessionId: 'w1', seq: 1 }],
      [null, { sessionId: 'w1', seq: 1 }],
      [webTab, { sessionId: 'w1', seq: 2 }],
    ];
    for (const [from, want] of steps) {
      if (from) s = { ...s, active: from };
      s = openToolsTab(s, id);
      expect(activeTab(s)!.kind).toBe('tools');
      expect(toolsOf(s).toolsFrom).toEqual(want);
    }
    expect(s.tabs.filter((t) => t.kind === 'tools')).toHaveLength(1);
  });

  it('opening the file manager switches the tool back to the terminal', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    s = { ...s, tabs: s.tabs.map((t) => ({ ...t, workspace: 'docker' as const })) };
    s = toggleSftp(s, s.active!);
    expect(activeTab(s)).toMatchObject({ sftpOpen: true, workspace: 'terminal' });
    expect(activeTab(toggleSftp(s, s.active!))!.sftpOpen).toBe(false);
  });

  it('broadcast goes to the other open sessions of the tab only', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    s = withSession(s, activeLeaf(s)!.id, 'a');
    s = splitActive(s, 'row', null, id);
    s = withSession(s, activeLeaf(s)!.id, 'b');
    s = splitActive(s, 'row', null, id);
    s = withSession(s, activeLeaf(s)!.id, 'c', 'closed');
    expect(broadcastTargets(activeTab(s), 'a')).toEqual(['b']);
  });

  it('restarting a pane gives a new generation without a session', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    const p = activeLeaf(s)!.id;
    s = withSession(s, p, 'a');
    s = restartPane(s, p);
    expect(activeLeaf(s)).toMatchObject({ gen: 1, status: 'connecting' });
    expect(activeLeaf(s)!.sessionId).toBeUndefined();
  });

  it('the server pane is the active SSH pane, else the first connected, else the first SSH pane', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    const a = activeLeaf(s)!.id;
    s = splitActive(s, 'row', db, id);
    const b = activeLeaf(s)!.id;
    s = splitActive(s, 'row', null, id); // local pane active
    expect(serverPane(activeTab(s))!.id).toBe(a);
    s = withSession(s, b, 'sb');
    expect(serverPane(activeTab(s))!.id).toBe(b);
    expect(serverPane(activeTab(openLocal(emptyTabs(), id)))).toBeUndefined();
  });

  it('a server shows the best state of its SSH panes', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    const a = activeLeaf(s)!.id;
    s = openServer(s, web, id);
    const b = activeLeaf(s)!.id;
    s = updatePane(s, a, (l) => ({ ...l, status: 'error' }));
    s = updatePane(s, b, (l) => ({ ...l, status: 'reconnecting' }));
    expect(serverState(s, 's1')).toBe('reconnecting');
    expect(serverState(s, 'nope')).toBeUndefined();
  });
});

describe('saved layout', () => {
  it('keeps terminal tabs only, without ids, sessions or statuses, and rebuilds them', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    s = withSession(s, activeLeaf(s)!.id, 'zz');
    s = splitActive(s, 'col', null, id);
    s = openToolsTab(s, id);
    const saved = savedLayout(s);
    expect(saved).toEqual([
      {
        title: 'web',
        sftpOpen: false,
        workspace: 'terminal',
        root: {
          t: 'split',
          dir: 'col',
          sizes: [50, 50],
          children: [
            { t: 'leaf', kind: 'ssh', serverId: 's1', title: 'web' },
            { t: 'leaf', kind: 'local', title: 'Локальный терминал' },
          ],
        },
      },
    ]);
    const back = restoredTabs(JSON.parse(JSON.stringify(saved)), ids(), { withTools: true });
    expect(savedLayout({ tabs: back, active: null, broadcast: false })).toEqual(saved);
  });

  it('panes of removed servers are dropped; a tab with nothing left goes', () => {
    const saved = [
      { title: 'a', sftpOpen: true, workspace: 'resources', root: { t: 'leaf', kind: 'ssh', serverId: 'gone', title: 'x' } },
      {
        title: 'b',
        sftpOpen: false,
        workspace: 'files',
        root: { t: 'split', dir: 'row', sizes: [30, 70], children: [{ t: 'leaf', kind: 'ssh', serverId: 'gone', title: 'x' }, { t: 'leaf', kind: 'local', title: 'L' }] },
      },
    ];
    const tabs = restoredTabs(saved, ids(), { withTools: true, keepServer: (sid) => sid !== 'gone' });
    expect(tabs).toHaveLength(1);
    expect(tabs[0]).toMatchObject({ title: 'b', workspace: 'terminal', root: { type: 'leaf', kind: 'local' } });
  });

  it.each<[unknown, string]>([
    ['resources', 'overview'],
    ['files', 'terminal'],
    ['docker', 'docker'],
    ['whatever', 'terminal'],
    [undefined, 'terminal'],
  ])('stored tool %s means %s', (stored, tool) => {
    expect(normalizeTool(stored)).toBe(tool);
  });

  it('malformed stored nodes are dropped rather than crashing', () => {
    expect(fromSaved({ t: 'split', children: [1] }, ids())).toBeNull();
    expect(fromSaved(null, ids())).toBeNull();
    expect(fromSaved({ t: 'leaf', kind: 'ssh', title: 'no server' }, ids())).toBeNull();
  });

  it.each<[unknown, string]>([
    ['serial', 'serial'],
    ['telnet', 'telnet'],
    ['raw', 'raw'],
    ['ssh', 'ssh'],
    [undefined, 'ssh'],
  ])('a server with connection %s opens a %s pane', (connection, kind) => {
    expect(paneKindOfServer({ connection })).toBe(kind);
  });
});

describe('detaching and reattaching', () => {
  const info = { sessionId: 'S', serverId: 's1', title: 'web', workspace: 'resources', sftpOpen: true, kind: 'ssh' };

  it('only a one-pane connected tab may leave, an SSH pane only with a saved server', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    const p = activeLeaf(s)!.id;
    expect(canDetach(activeTab(s), () => true)).toEqual({ ok: false });
    s = withSession(s, p, 'S');
    expect(canDetach(activeTab(s), () => true)).toMatchObject({ ok: true });
    expect(canDetach(activeTab(s), () => false)).toEqual({ ok: false });
    s = splitActive(s, 'row', null, id);
    expect(canDetach(activeTab(s), () => true)).toEqual({ ok: false, notice: 'Открепление пока поддерживается только для вкладки с одной панелью.' });
  });

  it('a returning tab is added connected with its session, or updates the tab that holds it', () => {
    const id = ids();
    let s = openLocal(emptyTabs(), id);
    s = reattachTab(s, info, id);
    expect(activeTab(s)).toMatchObject({ title: 'web', workspace: 'overview', sftpOpen: true });
    expect(activeLeaf(s)).toMatchObject({ kind: 'ssh', serverId: 's1', status: 'connected', sessionId: 'S' });
    const first = s.tabs[0]!.key;
    s = { ...s, active: first };
    s = reattachTab(s, { ...info, sftpOpen: false }, id);
    expect(s.tabs).toHaveLength(2);
    expect(activeTab(s)!.sftpOpen).toBe(false);
  });

  it('reads a detached tab from its window query', () => {
    expect(detachedInfoFromQuery('?detachedTab=1&sessionId=S&serverId=s1&title=web&workspace=resources&sftpOpen=1&kind=ssh')).toEqual(info);
    expect(detachedInfoFromQuery('?detachedTab=1')).toBeNull();
  });
});

describe('what the server list and the palette show of the tabs', () => {
  const ids = (() => {
    let n = 0;
    return () => `id${++n}`;
  })();
  const web = { id: 'w', name: 'web', host: 'h' };
  it('a second and third tab of one server get numbers', () => {
    let s = M.openServer(M.emptyTabs(), web, ids);
    s = M.openServer(s, web, ids);
    s = M.openServer(s, web, ids);
    expect(s.tabs.map((t) => t.title)).toEqual(['web', 'web (2)', 'web (3)']);
    expect(M.distinctTitle(s, 'db')).toBe('db');
  });
  it('gives each server its best state and says whether the active tab has an SSH pane', () => {
    let s = M.openServer(M.emptyTabs(), web, ids);
    const first = M.activeLeaf(s)!;
    s = M.updatePane(s, first.id, (l) => ({ ...l, status: 'error' }));
    s = M.openServer(s, web, ids);
    s = M.updatePane(s, M.activeLeaf(s)!.id, (l) => ({ ...l, status: 'connected' }));
    let sum = M.tabsSummary(s);
    expect(sum.states).toEqual({ w: 'connected' });
    expect(sum.activeSshTab).toBe(true);
    expect(sum.tabs.map((t) => t.title)).toEqual(['web', 'web (2)']);
    s = M.openLocal(s, ids);
    sum = M.tabsSummary(s);
    expect(sum.activeSshTab).toBe(false);
    s = M.closeTab(M.closeTab(s, s.tabs[1]!.key).state, s.tabs[2]!.key).state;
    expect(M.tabsSummary(s).states).toEqual({ w: 'error' });
  });
});

describe('what a split by keyboard opens, and closing live tabs', () => {
  const servers = [web, db];
  const sshTab = () => openServer(emptyTabs(), web, ids());
  it.each<[string, () => TabsState, M.SplitTarget]>([
    ['an SSH pane: its own server', sshTab, { kind: 'server', server: web }],
    ['a local pane: a local shell', () => openLocal(emptyTabs(), ids()), { kind: 'local' }],
    ['a pane whose server is gone: ask', () => openServer(emptyTabs(), { id: 'gone', name: 'old', host: 'old.example' }, ids()), { kind: 'ask' }],
    ['no tab: ask', () => emptyTabs(), { kind: 'ask' }],
  ])('%s', (_name, make, want) => {
    expect(M.splitTarget(make(), servers)).toEqual(want);
  });

  it('the split lands on the server of the active pane, not on a local shell', () => {
    const s = sshTab();
    const t = M.splitTarget(s, servers);
    const split = splitActive(s, 'row', t.kind === 'server' ? t.server : null, ids());
    expect(leaves(activeTab(split)!.root).map((l) => [l.kind, l.serverId])).toEqual([
      ['ssh', 's1'],
      ['ssh', 's1'],
    ]);
  });

  it('counts connected SSH panes only', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    const tab = () => activeTab(s)!;
    expect(M.liveSshSessions(tab())).toBe(0);
    s = withSession(s, tab().activePane!, 'x1');
    s = splitActive(s, 'row', null, id);
    s = withSession(s, tab().activePane!, 'x2');
    expect(M.liveSshSessions(tab())).toBe(1);
    s = splitActive(s, 'col', web, id);
    s = withSession(s, tab().activePane!, 'x3');
    expect(M.liveSshSessions(tab())).toBe(2);
    s = withSession(s, tab().activePane!, 'x3', 'closed');
    expect(M.liveSshSessions(tab())).toBe(1);
    expect(M.closeLiveQuestion('web', 1)).toBe('Во вкладке «web» открыта SSH-сессия. Закрыть вкладку и разорвать её?');
    expect(M.closeLiveQuestion('web', 2)).toBe('Во вкладке «web» открыты SSH-сессии (2). Закрыть вкладку и разорвать их?');
  });

  it('local tabs get names of their own', () => {
    const id = ids();
    let s = emptyTabs();
    for (let i = 0; i < 3; ++i) s = openLocal(s, id);
    expect(s.tabs.map((t) => t.title)).toEqual(['Локальный терминал', 'Локальный терминал (2)', 'Локальный терминал (3)']);
    expect(leaves(s.tabs[2]!.root)[0]!.title).toBe('Локальный терминал (3)');
  });
});

describe('editor tabs', () => {
  it('name the server the file is on, in the title and for the bar, and open once per session and path', () => {
    const id = ids();
    let s = openServer(emptyTabs(), web, id);
    s = withSession(s, activeLeaf(s)!.id, 'sess-web');
    s = M.openEditorTab(s, 'sess-web', '/etc/nginx/nginx.conf', id);
    expect(activeTab(s)).toMatchObject({ kind: 'editor', title: 'nginx.conf (web)', editor: { sessionId: 'sess-web', remotePath: '/etc/nginx/nginx.conf', server: 'web' } });
    const count = s.tabs.length;
    s = M.openEditorTab(s, 'sess-web', '/etc/nginx/nginx.conf', id);
    expect(s.tabs.length).toBe(count);
    // A session no pane holds any more: the file's name alone.
    s = M.openEditorTab(s, 'gone', '/tmp/x.txt', id);
    expect(activeTab(s)).toMatchObject({ title: 'x.txt', editor: { sessionId: 'gone', remotePath: '/tmp/x.txt' } });
    expect(activeTab(s)!.editor!.server).toBeUndefined();
  });
});
