// Where the file manager sits in the tabs: the tab a detached panel returns to, and
// whether a tab can show one.
import * as M from '../tabs/model';
import { leaves } from '../tabs/tree';

/** The panel comes back (open) in the tab whose panes hold `sessionId`; unchanged when none does. */
export function reopenSftpFor(s: M.TabsState, sessionId: string): M.TabsState {
  const tab = s.tabs.find((t) => t.kind === 'terminal' && leaves(t.root).some((l) => l.sessionId === sessionId));
  if (!tab || tab.sftpOpen) return s;
  return M.toggleSftp(s, tab.key);
}

/** The tab of the session switched to `tool` (a known tool only) and made active. */
export function showToolFor(s: M.TabsState, sessionId: string, tool: string): M.TabsState {
  const tab = s.tabs.find((t) => t.kind === 'terminal' && leaves(t.root).some((l) => l.sessionId === sessionId));
  if (!tab || !(M.TOOLS as readonly string[]).includes(tool)) return s;
  const next = M.setTool(s, tab.key, tool as M.Tool);
  return { ...next, active: tab.key };
}

/** The SSH session whose files a tab's panel shows: its server pane, once connected. */
export function panelSession(tab: M.Tab | undefined): { sessionId: string; serverId: string } | null {
  const sp = M.serverPane(tab);
  if (!sp || sp.status !== 'connected' || !sp.sessionId) return null;
  return { sessionId: sp.sessionId, serverId: sp.serverId ?? '' };
}
