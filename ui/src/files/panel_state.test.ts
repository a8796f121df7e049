import { describe, expect, it } from 'vitest';
import * as M from '../tabs/model';
import type { Leaf } from '../tabs/tree';
import { panelSession, reopenSftpFor, showToolFor } from './panel_state';

const leaf = (over: Partial<Leaf>): Leaf => ({ type: 'leaf', id: 'p1', kind: 'ssh', title: 's', status: 'connected', gen: 0, ...over }) as Leaf;
const tab = (key: string, l: Leaf, sftpOpen = false): M.Tab => ({ key, title: key, kind: 'terminal', root: l, activePane: l.id, sftpOpen, workspace: 'terminal' }) as M.Tab;

describe('file panel placement', () => {
  it.each([
    ['connected ssh pane', leaf({ sessionId: 's1', serverId: 'srv' }), { sessionId: 's1', serverId: 'srv' }],
    ['still connecting', leaf({ sessionId: 's1', status: 'connecting' }), null],
    ['local shell', leaf({ kind: 'local', sessionId: 's1' }), null],
    ['no session yet', leaf({}), null],
  ])('%s', (_, l, want) => expect(panelSession(tab('a', l))).toEqual(want));

  it('a detached panel comes back open in the tab of its session', () => {
    const s: M.TabsState = { tabs: [tab('a', leaf({ sessionId: 's1' })), tab('b', leaf({ id: 'p2', sessionId: 's2' }))], active: 'a', broadcast: false } as M.TabsState;
    const next = reopenSftpFor(s, 's2');
    expect(next.tabs.map((t) => t.sftpOpen)).toEqual([false, true]);
    expect(reopenSftpFor(s, 'gone')).toBe(s);
    expect(reopenSftpFor(next, 's2')).toBe(next);
  });

  it('a detached container log going back shows the Docker tool in the tab of its session', () => {
    const s: M.TabsState = { tabs: [tab('a', leaf({ sessionId: 's1' })), tab('b', leaf({ id: 'p2', sessionId: 's2' }))], active: 'a', broadcast: false } as M.TabsState;
    const next = showToolFor(s, 's2', 'docker');
    expect(next.tabs.map((t) => t.workspace)).toEqual(['terminal', 'docker']);
    expect(next.active).toBe('b');
    expect(showToolFor(s, 'gone', 'docker')).toBe(s);
    expect(showToolFor(s, 's2', 'no-such-tool')).toBe(s);
  });
});
