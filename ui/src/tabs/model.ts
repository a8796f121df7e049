// The work area's tabs: which tabs exist, which is active, and every change
// the tab bar, the shortcuts and the session events make to them. Functions
// return a new state plus the sessions that must be closed, so the caller
// does the talking to the native side.

import {
  findLeaf,
  fromSaved,
  leaves,
  mapLeaves,
  newLeaf,
  paneKindOfServer,
  removeLeaf,
  splitLeaf,
  stepLeaf,
  toSaved,
  updateLeaf,
  type Leaf,
  type NewId,
  type PaneNode,
  type PaneStatus,
  type SavedNode,
  type SplitDir,
} from './tree';
import { TOOL_CAPTIONS as WINDOW_TOOL_CAPTIONS } from '../windows/labels';

export type TabKind = 'terminal' | 'editor' | 'tools';

export const TOOLS = ['terminal', 'overview', 'docker', 'logs', 'processes', 'services', 'tunnels', 'desktop', 'databases'] as const;
export type Tool = (typeof TOOLS)[number];

/** The detached tool windows' captions, and the terminal's own. */
export const TOOL_CAPTIONS: Readonly<Record<Tool, string>> = { terminal: 'Terminal', ...WINDOW_TOOL_CAPTIONS };

/** A stored tool name as the tab uses it: old names map to their successors, unknown ones to the terminal. */
export function normalizeTool(name: unknown): Tool {
  if (name === 'resources') return 'overview';
  return (TOOLS as readonly unknown[]).includes(name) ? (name as Tool) : 'terminal';
}

export interface Tab {
  key: string;
  title: string;
  kind: TabKind;
  root?: PaneNode;
  activePane?: string;
  sftpOpen: boolean;
  workspace: Tool;
  editor?: { sessionId: string; remotePath: string; server?: string };
  dirty?: boolean;
  /** The tools tab: the session it was last asked for from, and how many times. */
  toolsFrom?: { sessionId: string; seq: number };
}

export interface TabsState {
  tabs: Tab[];
  active: string | null;
  broadcast: boolean;
}

export interface Change {
  state: TabsState;
  /** Sessions of panes that went away. */
  close: string[];
}

export interface ServerRef {
  id: string;
  name?: string;
  connection?: unknown;
  host?: string;
  username?: string;
  port?: number;
  group?: string;
  color?: string;
  [key: string]: unknown;
}

export const LOCAL_TITLE = 'Локальный терминал';
export const TOOLS_TITLE = 'Утилиты';

export const emptyTabs = (): TabsState => ({ tabs: [], active: null, broadcast: false });

export function activeTab(s: TabsState): Tab | undefined {
  return s.tabs.find((t) => t.key === s.active);
}

export function activeLeaf(s: TabsState): Leaf | undefined {
  const t = activeTab(s);
  return t ? findLeaf(t.root, t.activePane) : undefined;
}

function terminalTab(newId: NewId, title: string, root: PaneNode): Tab {
  return { key: newId(), title, kind: 'terminal', root, activePane: leaves(root)[0]!.id, sftpOpen: false, workspace: 'terminal' };
}

function addTab(s: TabsState, tab: Tab): TabsState {
  return { ...s, tabs: [...s.tabs, tab], active: tab.key };
}

export function serverLeaf(newId: NewId, server: ServerRef): Leaf {
  return newLeaf(newId, paneKindOfServer(server), server.name || server.host || server.id, server.id);
}

export function openServer(s: TabsState, server: ServerRef, newId: NewId): TabsState {
  const leaf = serverLeaf(newId, server);
  return addTab(s, terminalTab(newId, distinctTitle(s, leaf.title), leaf));
}

/** A second tab of the same server is told apart by a number: "web", "web (2)", "web (3)". */
export function distinctTitle(s: TabsState, title: string): string {
  const taken = new Set(s.tabs.map((t) => t.title));
  if (!taken.has(title)) return title;
  let n = 2;
  while (taken.has(`${title} (${n})`)) n++;
  return `${title} (${n})`;
}

/** A local tab; a second one is told apart by a number, as a second tab of a server is. */
export function openLocal(s: TabsState, newId: NewId): TabsState {
  const title = distinctTitle(s, LOCAL_TITLE);
  return addTab(s, terminalTab(newId, title, newLeaf(newId, 'local', title)));
}

/** Opens the network tools, or activates them. Asked for from a connected SSH pane,
 *  that pane's session becomes the panel's source each time. */
export function openToolsTab(s: TabsState, newId: NewId): TabsState {
  const leaf = activeLeaf(s);
  const from = leaf && leaf.kind === 'ssh' && leaf.status === 'connected' ? leaf.sessionId : undefined;
  const existing = s.tabs.find((t) => t.kind === 'tools');
  if (existing) {
    const shown = { ...s, active: existing.key };
    return from ? replaceTab(shown, existing.key, (t) => ({ ...t, toolsFrom: { sessionId: from, seq: (t.toolsFrom?.seq ?? 0) + 1 } })) : shown;
  }
  return addTab(s, {
    key: newId(),
    title: TOOLS_TITLE,
    kind: 'tools',
    sftpOpen: false,
    workspace: 'terminal',
    ...(from ? { toolsFrom: { sessionId: from, seq: 1 } } : {}),
  });
}

/** The name of the server whose pane holds `sessionId`, as its pane is titled. */
export function serverOfSession(s: TabsState, sessionId: string): string | undefined {
  const found = findPaneBySession(s, sessionId);
  return found && found.leaf.kind !== 'local' && found.leaf.title ? found.leaf.title : undefined;
}

/** An editor tab, titled with the file's name and the server it is on. */
export function openEditorTab(s: TabsState, sessionId: string, remotePath: string, newId: NewId): TabsState {
  const existing = s.tabs.find((t) => t.kind === 'editor' && t.editor?.sessionId === sessionId && t.editor.remotePath === remotePath);
  if (existing) return { ...s, active: existing.key };
  const file = remotePath.split('/').filter(Boolean).pop() ?? remotePath;
  const server = serverOfSession(s, sessionId);
  const title = server ? `${file} (${server})` : file;
  const editor = server ? { sessionId, remotePath, server } : { sessionId, remotePath };
  return addTab(s, { key: newId(), title, kind: 'editor', sftpOpen: false, workspace: 'terminal', editor, dirty: false });
}

/** An editor tab's unsaved state, as its title line and the status bar show it. */
export function setTabDirty(s: TabsState, key: string, dirty: boolean): TabsState {
  const tab = s.tabs.find((t) => t.key === key);
  if (!tab || tab.kind !== 'editor' || !!tab.dirty === dirty) return s;
  return replaceTab(s, key, (t) => ({ ...t, dirty }));
}

function replaceTab(s: TabsState, key: string, fn: (t: Tab) => Tab): TabsState {
  return { ...s, tabs: s.tabs.map((t) => (t.key === key ? fn(t) : t)) };
}

/** Splits the active pane of the active terminal tab; the new pane becomes active. */
export function splitActive(s: TabsState, dir: SplitDir, server: ServerRef | null, newId: NewId): TabsState {
  const tab = activeTab(s);
  if (!tab || tab.kind !== 'terminal' || !tab.root) return s;
  const target = findLeaf(tab.root, tab.activePane) ?? leaves(tab.root)[0]!;
  const added = server ? serverLeaf(newId, server) : newLeaf(newId, 'local', LOCAL_TITLE);
  const root = splitLeaf(tab.root, target.id, added, dir, newId);
  return replaceTab(s, tab.key, (t) => ({ ...t, root, activePane: added.id }));
}

/** What a split by keyboard opens: a pane of the active pane's own server (a local one
 *  beside a local pane), or the chooser when that server is no longer known. */
export type SplitTarget = { kind: 'server'; server: ServerRef } | { kind: 'local' } | { kind: 'ask' };

export function splitTarget(s: TabsState, servers: readonly ServerRef[]): SplitTarget {
  const leaf = activeLeaf(s);
  if (!leaf) return { kind: 'ask' };
  if (leaf.kind === 'local') return { kind: 'local' };
  const server = leaf.serverId ? servers.find((x) => x.id === leaf.serverId) : undefined;
  return server ? { kind: 'server', server } : { kind: 'ask' };
}

/** Sessions of a tab's SSH panes that are connected: closing the tab ends them. */
export function liveSshSessions(tab: Tab | undefined): number {
  return leaves(tab?.root).filter((l) => l.kind === 'ssh' && l.sessionId && (l.status === 'connected' || l.status === 'reconnecting')).length;
}

/** The question before a tab with live SSH sessions is closed. */
export function closeLiveQuestion(title: string, sessions: number): string {
  return sessions > 1
    ? `Во вкладке «${title}» открыты SSH-сессии (${sessions}). Закрыть вкладку и разорвать их?`
    : `Во вкладке «${title}» открыта SSH-сессия. Закрыть вкладку и разорвать её?`;
}

function sessionsOf(tab: Tab): string[] {
  return leaves(tab.root).flatMap((l) => (l.sessionId ? [l.sessionId] : []));
}

/** After removing tab `index`: the last remaining tab becomes active when the removed one was. */
function afterRemoval(s: TabsState, key: string): TabsState {
  const tabs = s.tabs.filter((t) => t.key !== key);
  const active = s.active === key ? (tabs.length ? tabs[tabs.length - 1]!.key : null) : s.active;
  return { ...s, tabs, active };
}

export function closeTab(s: TabsState, key: string): Change {
  const tab = s.tabs.find((t) => t.key === key);
  if (!tab) return { state: s, close: [] };
  return { state: afterRemoval(s, key), close: sessionsOf(tab) };
}

export function closePane(s: TabsState, tabKey: string, paneId: string): Change {
  const tab = s.tabs.find((t) => t.key === tabKey);
  if (!tab || !tab.root) return { state: s, close: [] };
  const leaf = findLeaf(tab.root, paneId);
  if (!leaf) return { state: s, close: [] };
  const close = leaf.sessionId ? [leaf.sessionId] : [];
  const root = removeLeaf(tab.root, paneId);
  if (root === null) return { state: afterRemoval(s, tabKey), close };
  const activePane = findLeaf(root, tab.activePane) ? tab.activePane : leaves(root)[0]!.id;
  return { state: replaceTab(s, tabKey, (t) => ({ ...t, root, activePane })), close };
}

export function stepTab(s: TabsState, step: 1 | -1): TabsState {
  if (s.tabs.length < 2) return s;
  const at = s.tabs.findIndex((t) => t.key === s.active);
  const next = s.tabs[(Math.max(at, 0) + step + s.tabs.length) % s.tabs.length]!;
  return { ...s, active: next.key };
}

export function stepPane(s: TabsState, step: 1 | -1): TabsState {
  const tab = activeTab(s);
  if (!tab || !tab.root) return s;
  const next = stepLeaf(tab.root, tab.activePane, step);
  return next === tab.activePane ? s : replaceTab(s, tab.key, (t) => ({ ...t, activePane: next }));
}

export function focusPane(s: TabsState, tabKey: string, paneId: string): TabsState {
  const tab = s.tabs.find((t) => t.key === tabKey);
  if (!tab || tab.activePane === paneId || !findLeaf(tab.root, paneId)) return s;
  return replaceTab(s, tabKey, (t) => ({ ...t, activePane: paneId }));
}

export function toggleSftp(s: TabsState, tabKey: string): TabsState {
  return replaceTab(s, tabKey, (t) => (t.sftpOpen ? { ...t, sftpOpen: false } : { ...t, sftpOpen: true, workspace: 'terminal' }));
}

export function setTool(s: TabsState, tabKey: string, tool: Tool): TabsState {
  return replaceTab(s, tabKey, (t) => ({ ...t, workspace: tool }));
}

export function updatePane(s: TabsState, paneId: string, fn: (l: Leaf) => Leaf): TabsState {
  let changed = false;
  const tabs = s.tabs.map((t) => {
    if (!t.root || !findLeaf(t.root, paneId)) return t;
    changed = true;
    return { ...t, root: updateLeaf(t.root, paneId, fn) };
  });
  return changed ? { ...s, tabs } : s;
}

export function findPaneBySession(s: TabsState, sessionId: string): { tab: Tab; leaf: Leaf } | undefined {
  for (const tab of s.tabs) {
    const leaf = leaves(tab.root).find((l) => l.sessionId === sessionId);
    if (leaf) return { tab, leaf };
  }
  return undefined;
}

export function findPane(s: TabsState, paneId: string): { tab: Tab; leaf: Leaf } | undefined {
  for (const tab of s.tabs) {
    const leaf = findLeaf(tab.root, paneId);
    if (leaf) return { tab, leaf };
  }
  return undefined;
}

/** A session's new status (from "session-status"). */
export function applySessionStatus(s: TabsState, sessionId: string, status: PaneStatus, msg?: string): TabsState {
  const hit = findPaneBySession(s, sessionId);
  if (!hit) return s;
  return updatePane(s, hit.leaf.id, (l) => ({ ...l, status, statusMsg: msg }));
}

/** A fresh terminal for the pane: new generation, connecting, no session. */
export function restartPane(s: TabsState, paneId: string): TabsState {
  return updatePane(s, paneId, (l) => {
    const { sessionId: _gone, ...rest } = l;
    return { ...rest, gen: l.gen + 1, status: 'connecting', statusMsg: undefined };
  });
}

/** The tab's server pane: the active SSH pane, else the first connected one, else the first. */
export function serverPane(tab: Tab | undefined): Leaf | undefined {
  if (!tab || tab.kind !== 'terminal') return undefined;
  const ssh = leaves(tab.root).filter((l) => l.kind === 'ssh');
  const active = ssh.find((l) => l.id === tab.activePane);
  return active ?? ssh.find((l) => l.status === 'connected') ?? ssh[0];
}

/** Open sessions of a tab other than `fromSession`: where broadcast input goes. */
export function broadcastTargets(tab: Tab | undefined, fromSession: string | undefined): string[] {
  if (!tab) return [];
  return leaves(tab.root)
    .filter((l) => l.sessionId && l.sessionId !== fromSession && l.status !== 'closed' && l.status !== 'error')
    .map((l) => l.sessionId!);
}

export function openSessionCount(tab: Tab | undefined): number {
  return broadcastTargets(tab, undefined).length;
}

/** What the server list and the palette show of the tabs: each server's state, the tabs, whether the active one has an SSH pane. */
export function tabsSummary(s: TabsState): { states: Record<string, string>; tabs: { id: string; title: string; kind: string }[]; activeSshTab: boolean } {
  const states: Record<string, string> = {};
  const ids = new Set(s.tabs.flatMap((t) => leaves(t.root).flatMap((l) => (l.kind === 'ssh' && l.serverId ? [l.serverId] : []))));
  for (const id of ids) {
    const st = serverState(s, id);
    if (st) states[id] = st;
  }
  const tab = activeTab(s);
  return {
    states,
    tabs: s.tabs.map((t) => ({ id: t.key, title: t.title, kind: t.kind })),
    activeSshTab: tab?.kind === 'terminal' && leaves(tab.root).some((l) => l.kind === 'ssh'),
  };
}

/** A server's state in the server list: the best of its SSH panes. */
export function serverState(s: TabsState, serverId: string): PaneStatus | undefined {
  const order: PaneStatus[] = ['connected', 'reconnecting', 'connecting', 'error'];
  const statuses = new Set(
    s.tabs.flatMap((t) => leaves(t.root).filter((l) => l.kind === 'ssh' && l.serverId === serverId).map((l) => l.status)),
  );
  return order.find((st) => statuses.has(st));
}

export interface SavedTab {
  title: string;
  root: SavedNode;
  sftpOpen: boolean;
  workspace: Tool;
}

export function savedLayout(s: TabsState): SavedTab[] {
  return s.tabs
    .filter((t) => t.kind === 'terminal' && t.root)
    .map((t) => ({ title: t.title, root: toSaved(t.root!), sftpOpen: t.sftpOpen, workspace: t.workspace }));
}

export interface RestoreOptions {
  /** Keep the tool and file manager of each tab (false opens them on the terminal). */
  withTools: boolean;
  keepServer?: (serverId: string) => boolean;
}

/** Tabs rebuilt from their stored form; tabs left empty are dropped. */
export function restoredTabs(saved: unknown, newId: NewId, opts: RestoreOptions): Tab[] {
  if (!Array.isArray(saved)) return [];
  const out: Tab[] = [];
  for (const item of saved) {
    if (typeof item !== 'object' || item === null) continue;
    const it = item as Record<string, unknown>;
    const root = fromSaved(it.root, newId, opts.keepServer);
    if (!root) continue;
    const tab = terminalTab(newId, typeof it.title === 'string' ? it.title : LOCAL_TITLE, root);
    if (opts.withTools) {
      tab.sftpOpen = it.sftpOpen === true;
      tab.workspace = normalizeTool(it.workspace);
    }
    out.push(tab);
  }
  return out;
}

export function appendTabs(s: TabsState, tabs: Tab[]): TabsState {
  if (!tabs.length) return s;
  return { ...s, tabs: [...s.tabs, ...tabs], active: tabs[tabs.length - 1]!.key };
}

/** Every session of every tab (used when the whole set is replaced). */
export function allSessions(s: TabsState): string[] {
  return s.tabs.flatMap(sessionsOf);
}

export function hasSshPane(tabs: Tab[]): boolean {
  return tabs.some((t) => leaves(t.root).some((l) => l.kind === 'ssh'));
}

export { mapLeaves };

export interface DetachedTabInfo {
  sessionId: string;
  serverId: string;
  title: string;
  workspace: string;
  sftpOpen: boolean;
  kind: string;
}

const PANE_KINDS = ['ssh', 'local', 'serial', 'telnet', 'raw'] as const;

/** A one-pane tab around a running session (a detached window, or a tab coming back from one). */
export function tabForSession(info: DetachedTabInfo, newId: NewId): Tab {
  const kind = (PANE_KINDS as readonly string[]).includes(info.kind) ? (info.kind as Leaf['kind']) : 'local';
  const leaf: Leaf = { ...newLeaf(newId, kind, info.title, info.serverId || undefined), status: 'connected', sessionId: info.sessionId };
  const tab = terminalTab(newId, info.title, leaf);
  tab.workspace = normalizeTool(info.workspace);
  tab.sftpOpen = info.sftpOpen;
  return tab;
}

export function detachedInfoFromQuery(search: string): DetachedTabInfo | null {
  const q = new URLSearchParams(search);
  const sessionId = q.get('sessionId');
  if (!sessionId) return null;
  return {
    sessionId,
    serverId: q.get('serverId') ?? '',
    title: q.get('title') ?? '',
    workspace: q.get('workspace') ?? 'terminal',
    sftpOpen: q.get('sftpOpen') === '1',
    kind: q.get('kind') ?? 'local',
  };
}

/** A tab came back from its window: the tab holding the session is updated, or one is added; it becomes active. */
export function reattachTab(s: TabsState, info: DetachedTabInfo, newId: NewId): TabsState {
  const hit = findPaneBySession(s, info.sessionId);
  if (hit) {
    const next = replaceTab(s, hit.tab.key, (t) => ({ ...t, workspace: normalizeTool(info.workspace), sftpOpen: info.sftpOpen }));
    return { ...next, active: hit.tab.key };
  }
  return addTab(s, tabForSession(info, newId));
}

export type DetachCheck = { ok: true; leaf: Leaf } | { ok: false; notice?: string };

/** Only a terminal tab of one connected pane can leave; an SSH pane only when its server is saved. */
export function canDetach(tab: Tab | undefined, serverExists: (id: string) => boolean): DetachCheck {
  if (!tab || tab.kind !== 'terminal') return { ok: false };
  const ls = leaves(tab.root);
  if (ls.length !== 1) return { ok: false, notice: 'Открепление пока поддерживается только для вкладки с одной панелью.' };
  const leaf = ls[0]!;
  if (leaf.status !== 'connected' || !leaf.sessionId) return { ok: false };
  if (leaf.kind === 'ssh' && !(leaf.serverId && serverExists(leaf.serverId))) return { ok: false };
  return { ok: true, leaf };
}
