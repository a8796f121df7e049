// The main window's work area: the server rail on the left, the tabs with
// their panes, the status bar, and the dialogs the sessions raise. Session
// events are received once here and routed to the panes.

import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { clearNotice, failed, notify } from './notice';
import { HostKeyDialog } from '../prompts/HostKeyDialog';
import { KiDialog } from '../prompts/KiDialog';
import { PromptQueue, isHostKeyPrompt, isKiPrompt, type HostKeyPrompt, type KiPrompt } from '../prompts/queue';
import { StatusBar } from '../status/StatusBar';
import * as M from '../tabs/model';
import { PaneTree } from '../tabs/PaneTree';
import { ServerToolRail } from '../tabs/ServerToolRail';
import { ServerTool, isMonitorTool } from '../monitor/ServerTool';
import { TabBar } from '../tabs/TabBar';
import { unsavedQuestion, type WorkspaceProfile } from '../tabs/profiles';
import { defaultNewId, leaves, setSplitShare, type Leaf, type SplitDir } from '../tabs/tree';
import { PaneTerminal, type PaneServices } from '../terminal/engine';
import { TerminalRegistry } from '../terminal/lifetime';
import { OutputRouter } from '../terminal/output';
import { RECONNECT_CANCELLED, nextReconnectStep, retryAfterExit, retryAfterOpenFailure } from '../terminal/reconnect';
import { exitMessage, type SessionExit } from '../terminal/session';
import type { PaneActions } from '../terminal/TerminalPane';
import { applyTheme } from '../theme/derive';
import { themeByName } from '../theme/themes';
import { detachFailedText, openDetached } from '../windows/open_window';
import { windowCommands, OPEN_EDITOR, REATTACH_SFTP, REATTACH_TAB, REATTACH_WORKSPACE, WINDOW_EVENTS } from '../windows/framework';
import { MAIN_LABEL, sftpWindow, tabWindow } from '../windows/labels';
import { FilePanel } from '../files/FilePanel';
import { panelSession, reopenSftpFor, showToolFor } from '../files/panel_state';
import { ServerRail, type WorkspaceSlots } from './rail_slot';
import type { Settings, SettingsStore } from '../settings/store';
import { TERMINAL_COMMANDS, comboFromEvent, shortcutMap } from '../settings/shortcuts';
import { startupTabs } from './startup';
import { FOCUS_TERMINAL_EVENT, dialogOpen } from './useDialogFocus';
import type { PaletteTab } from '../palette/palette';
import { subtitle, type ServerRecord } from '../servers/model';

// Dialogs opened on demand load then; the terminal and its prompts come with the page.
const KeygenDialog = lazy(() => import('../prompts/KeygenDialog').then((m) => ({ default: m.KeygenDialog })));
const EditorTab = lazy(() => import('../editor/EditorTab').then((m) => ({ default: m.EditorTab })));
const ToolsPanel = lazy(() => import('../tools/ToolsPanel').then((m) => ({ default: m.ToolsPanel })));
const WorkspaceProfilesDialog = lazy(() => import('../tabs/WorkspaceProfilesDialog').then((m) => ({ default: m.WorkspaceProfilesDialog })));

/** The layout is saved this long after the last change of the tabs. */
const LAYOUT_SAVE_DELAY_MS = 600;
const LAYOUT_FAILED = 'Не удалось сохранить раскладку вкладок';

const newId = defaultNewId;

export interface WorkspaceProps {
  api: Api;
  settings: SettingsStore;
  /** Set in a detached-tab window: the one tab it shows. */
  detached?: M.DetachedTabInfo;
  slots?: WorkspaceSlots;
  /** Extra content for the empty work area. */
  emptyExtra?: React.ReactNode;
  /** The server list draws its own rail around the work area. */
  hideRail?: boolean;
  /** Hands the operations the server list needs (open by id, local terminal, reload). */
  onOps?: (ops: WorkspaceOps) => void;
  /** Told after every change of the tabs: what the server list and the palette show of them. */
  onTabsChanged?: (summary: TabsSummary) => void;
  /** The server list that draws its own rail collapses it when a connection opens. */
  onCollapseRail?: () => void;
}

/** What views outside the work area show of the tabs. */
export interface TabsSummary {
  /** Connection state per server id, for the dots of the server list. */
  states: Record<string, string>;
  tabs: PaletteTab[];
  activeSshTab: boolean;
}

export interface WorkspaceOps {
  openServerById(id: string): void;
  openLocal(): void;
  reloadServers(): void;
  serverState(id: string): string | undefined;
  openKeygen(): void;
  openProfiles(): void;
  openTools(): void;
  focusTab(key: string): void;
  switchTool(tool: M.Tool): void;
}

export function Workspace({ api, settings, slots = {}, emptyExtra, detached, hideRail, onOps, onTabsChanged, onCollapseRail }: WorkspaceProps) {
  const [s, setS] = useState<Settings>(settings.value);
  const [tabs, setTabsState] = useState<M.TabsState>(() => (detached ? M.appendTabs(M.emptyTabs(), [M.tabForSession(detached, newId)]) : M.emptyTabs()));
  const tabsRef = useRef(tabs);
  const [servers, setServers] = useState<M.ServerRef[]>([]);
  const serversRef = useRef(servers);
  serversRef.current = servers;
  const [railCollapsed, setRailCollapsed] = useState(false);
  const [toolRailCollapsed, setToolRailCollapsed] = useState(false);
  const [searchOpen, setSearchOpen] = useState<string | null>(null);
  const [hostKey, setHostKey] = useState<HostKeyPrompt | undefined>();
  const [ki, setKi] = useState<KiPrompt | undefined>();
  const [keygenOpen, setKeygenOpen] = useState(false);
  const [profilesOpen, setProfilesOpen] = useState(false);
  const [startupDone, setStartupDone] = useState(false);
  // A split asked for by keyboard whose target has to be chosen: the tab bar opens its chooser.
  const [askSplit, setAskSplit] = useState<{ dir: SplitDir; seq: number } | null>(null);

  const setTabs = useCallback((fn: (t: M.TabsState) => M.TabsState) => {
    const next = fn(tabsRef.current);
    if (next === tabsRef.current) return;
    tabsRef.current = next;
    setTabsState(next);
  }, []);

  // Settings: this window's copy, the theme on the page, a last patch when the view ends.
  useEffect(() => {
    const off = settings.subscribe(setS);
    setS(settings.value);
    return () => {
      off();
      settings.flush();
    };
  }, [settings]);
  useEffect(() => {
    applyTheme(document.documentElement as unknown as Parameters<typeof applyTheme>[0], themeByName(s.theme), s.density);
  }, [s.theme, s.density]);

  const reloadServers = useCallback(() => {
    api.servers.list().then(
      (list) => setServers(Array.isArray(list) ? (list as M.ServerRef[]) : []),
      () => {},
    );
  }, [api]);

  // Reconnection state per pane.
  const attempts = useRef(new Map<string, number>());
  const retryTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const setPane = useCallback((paneId: string, fn: (l: Leaf) => Leaf) => setTabs((t) => M.updatePane(t, paneId, fn)), [setTabs]);

  const scheduleReconnect = useCallback(
    (paneId: string) => {
      const step = nextReconnectStep(attempts.current.get(paneId) ?? 0);
      if (step.kind === 'give-up') {
        attempts.current.delete(paneId);
        setPane(paneId, (l) => ({ ...l, status: 'error', statusMsg: step.message }));
        return;
      }
      attempts.current.set(paneId, step.attempt);
      setPane(paneId, (l) => ({ ...l, status: 'reconnecting', statusMsg: step.message }));
      const old = retryTimers.current.get(paneId);
      if (old) clearTimeout(old);
      retryTimers.current.set(
        paneId,
        setTimeout(() => {
          retryTimers.current.delete(paneId);
          setTabs((t) => M.restartPane(t, paneId));
        }, step.delayMs),
      );
    },
    [setPane, setTabs],
  );

  const cancelReconnect = useCallback(
    (paneId: string) => {
      const t = retryTimers.current.get(paneId);
      if (t) clearTimeout(t);
      retryTimers.current.delete(paneId);
      attempts.current.delete(paneId);
      setPane(paneId, (l) => ({ ...l, status: 'closed', statusMsg: RECONNECT_CANCELLED }));
    },
    [setPane],
  );

  const reconnectNow = useCallback(
    (paneId: string) => {
      const t = retryTimers.current.get(paneId);
      if (t) clearTimeout(t);
      retryTimers.current.delete(paneId);
      setTabs((st) => M.restartPane(st, paneId));
    },
    [setTabs],
  );

  // Terminals and their output, shared by every pane of the window.
  const router = useMemo(
    () => new OutputRouter((ev, h) => api.listen(ev, h), { request: (f) => requestAnimationFrame(f), cancel: (h) => cancelAnimationFrame(h) }),
    [api],
  );
  const registry = useMemo(
    () =>
      new TerminalRegistry<PaneTerminal>(
        { set: (f, ms) => setTimeout(f, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
        (_k, t) => t.dispose(),
      ),
    [],
  );
  useEffect(() => () => router.dispose(), [router]);

  const services = useMemo<PaneServices>(
    () => ({
      api,
      router,
      settings: () => settings.value,
      changeSettings: (p) => settings.change(p),
      onSettings: (fn) => settings.subscribe(fn),
      opened: (paneId, sessionId) => {
        // The open answers once the session is registered and running, so the pane is connected.
        attempts.current.delete(paneId);
        setPane(paneId, (l) => ({ ...l, sessionId, status: 'connected', statusMsg: undefined }));
      },
      openFailed: (paneId, error, phase) => {
        const hit = M.findPane(tabsRef.current, paneId);
        if (!hit) return;
        if (retryAfterOpenFailure(settings.value.autoReconnect, hit.leaf, phase)) scheduleReconnect(paneId);
        else setPane(paneId, (l) => ({ ...l, status: 'error', statusMsg: error }));
      },
      typed: (paneId, sessionId, data) => {
        const st = tabsRef.current;
        if (!st.broadcast) return;
        const hit = M.findPane(st, paneId);
        for (const target of M.broadcastTargets(hit?.tab, sessionId)) api.session.write(target, data);
      },
      openSearch: (paneId) => setSearchOpen(paneId),
      focused: (paneId) => {
        const hit = M.findPane(tabsRef.current, paneId);
        if (hit) setTabs((t) => M.focusPane(t, hit.tab.key, paneId));
      },
    }),
    [api, router, settings, setPane, scheduleReconnect, setTabs],
  );

  const paneActions: PaneActions = {
    hostOf: (leaf) => paneHost(leaf, serversRef.current),
    registry,
    make: (leaf) => new PaneTerminal(leaf.id, services),
    focus: (paneId) => services.focused(paneId),
    reconnectNow,
    cancelReconnect,
    searchOpen,
    closeSearch: () => setSearchOpen(null),
  };

  // Session events and prompts.
  const hostKeys = useMemo(() => new PromptQueue<HostKeyPrompt>(), []);
  const kis = useMemo(() => new PromptQueue<KiPrompt>(), []);
  useEffect(() => {
    const offs = [
      hostKeys.subscribe(setHostKey),
      kis.subscribe(setKi),
      api.session.onHostKey((p) => isHostKeyPrompt(p) && hostKeys.push(p)),
      api.session.onKi((p) => isKiPrompt(p) && kis.push(p)),
      api.session.onStatus((p) => {
        const o = p as { id?: unknown; status?: unknown };
        if (typeof o?.id !== 'string' || typeof o.status !== 'string') return;
        setTabs((t) => M.applySessionStatus(t, o.id as string, o.status as Leaf['status']));
      }),
      api.session.onExit((p) => {
        const e = p as SessionExit;
        if (typeof e?.id !== 'string') return;
        api.session.close(e.id).catch(() => {});
        const hit = M.findPaneBySession(tabsRef.current, e.id);
        if (!hit) return;
        if (retryAfterExit(settings.value.autoReconnect, hit.leaf, e.reason)) scheduleReconnect(hit.leaf.id);
        else setPane(hit.leaf.id, (l) => ({ ...l, status: 'closed', statusMsg: exitMessage(e) }));
      }),
    ];
    return () => offs.forEach((f) => f());
  }, [api, hostKeys, kis, setTabs, setPane, scheduleReconnect, settings]);

  const answerHostKey = (accept: boolean) => {
    const head = hostKeys.head;
    if (!head) return;
    hostKeys.shift();
    api.session.respondHostKey(head.requestId, accept).catch(() => {});
  };
  const answerKi = (answers: string[]) => {
    const head = kis.head;
    if (!head) return;
    kis.shift();
    api.session.respondKi(head.id, answers).catch(() => {});
  };

  // Tab operations.
  const collapseRailRef = useRef(onCollapseRail);
  collapseRailRef.current = onCollapseRail;
  const collapseOnConnect = useCallback(() => {
    if (settings.value.autoCollapseSidebarOnConnect === false) return;
    // The rail the user sees is the server list's when it draws its own.
    if (hideRail) collapseRailRef.current?.();
    else setRailCollapsed(true);
  }, [settings, hideRail]);

  const closeTab = useCallback(
    async (key: string) => {
      const tab = tabsRef.current.tabs.find((t) => t.key === key);
      if (!tab) return;
      if (tab.kind === 'editor' && tab.dirty) {
        const ok = await api.dialogs
          .confirm(`В «${tab.title}» есть несохранённые изменения. Закрыть без сохранения?`)
          .catch(() => false);
        if (!ok) return;
      }
      // Live SSH sessions end with the tab: an administrator's work on a server is not dropped by a stray click.
      const live = M.liveSshSessions(tab);
      if (live > 0 && !(await api.dialogs.confirm(M.closeLiveQuestion(tab.title, live)))) return;
      // The panes' terminals close their sessions when their elements go away.
      setTabs((t) => M.closeTab(t, key).state);
    },
    [api, setTabs],
  );

  const ops = useMemo(
    () => ({
      openServer: (server: M.ServerRef) => {
        setTabs((t) => M.openServer(t, server, newId));
        collapseOnConnect();
      },
      openLocal: () => setTabs((t) => M.openLocal(t, newId)),
      split: (dir: SplitDir, server: M.ServerRef | null) => setTabs((t) => M.splitActive(t, dir, server, newId)),
      // By keyboard the new pane is on the active pane's own host; never a local shell beside a server unasked.
      splitSame: (dir: SplitDir) => {
        const target = M.splitTarget(tabsRef.current, serversRef.current);
        if (target.kind === 'ask') setAskSplit((a) => ({ dir, seq: (a?.seq ?? 0) + 1 }));
        else setTabs((t) => M.splitActive(t, dir, target.kind === 'server' ? target.server : null, newId));
      },
      closeActivePane: () => {
        const t = tabsRef.current;
        const tab = M.activeTab(t);
        if (tab?.activePane) setTabs((st) => M.closePane(st, tab.key, tab.activePane!).state);
      },
      closeActiveTab: () => {
        const a = tabsRef.current.active;
        if (a) void closeTab(a);
      },
      toggleBroadcast: () => setTabs((t) => ({ ...t, broadcast: !t.broadcast })),
    }),
    [setTabs, collapseOnConnect, closeTab],
  );

  /** Opens a workspace profile; null when done, '' when the user stopped, else the text to show. */
  const openProfile = useCallback(
    async (p: WorkspaceProfile, instead: boolean): Promise<string | null> => {
      const known = new Set(serversRef.current.map((x) => x.id));
      const opened = M.restoredTabs(p.tabs, newId, { withTools: true, keepServer: (id) => known.has(id) });
      if (!opened.length) return `В «${p.name}» не осталось вкладок: все его серверы удалены`;
      if (instead) {
        if (!(await api.dialogs.confirm(`Закрыть все текущие вкладки и открыть «${p.name}»?`).catch(() => false))) return '';
        const dirty = tabsRef.current.tabs.filter((t) => t.kind === 'editor' && t.dirty).map((t) => t.title);
        if (dirty.length && !(await api.dialogs.confirm(unsavedQuestion(dirty)).catch(() => false))) return '';
        // The old panes' terminals close their sessions as their elements go away.
        setTabs((t) => M.appendTabs({ ...t, tabs: [], active: null }, opened));
      } else {
        setTabs((t) => M.appendTabs(t, opened));
      }
      if (M.hasSshPane(opened)) collapseOnConnect();
      return null;
    },
    [api, setTabs, collapseOnConnect],
  );

  useEffect(() => {
    onOps?.({
      openServerById: (id) => {
        const known = serversRef.current.find((x) => x.id === id);
        if (known) {
          ops.openServer(known);
          return;
        }
        // A server saved a moment ago: read the list, then open it.
        api.servers.list().then((list) => {
          const all = Array.isArray(list) ? (list as M.ServerRef[]) : [];
          setServers(all);
          const found = all.find((x) => x.id === id);
          if (found) ops.openServer(found);
        }, failed('Не удалось прочитать список серверов'));
      },
      openLocal: ops.openLocal,
      reloadServers,
      serverState: (id) => M.serverState(tabsRef.current, id),
      openKeygen: () => setKeygenOpen(true),
      openProfiles: () => setProfilesOpen(true),
      openTools: () => setTabs((t) => M.openToolsTab(t, newId)),
      focusTab: (key) => setTabs((t) => (t.tabs.some((x) => x.key === key) ? { ...t, active: key } : t)),
      switchTool: (tool) => {
        const a = tabsRef.current.active;
        if (a) setTabs((t) => M.setTool(t, a, tool));
      },
    });
  }, [api, ops, onOps, reloadServers, setTabs]);

  // The server list's dots and the palette's tab items follow the tabs.
  const tabsChanged = useRef(onTabsChanged);
  tabsChanged.current = onTabsChanged;
  const summaryJson = useMemo(() => JSON.stringify(M.tabsSummary(tabs)), [tabs]);
  useEffect(() => {
    tabsChanged.current?.(JSON.parse(summaryJson) as TabsSummary);
  }, [summaryJson]);

  // Typing goes to the active terminal when nothing else holds the focus: after a
  // dialog that came from nowhere, and when the window gets the focus back from a
  // native dialog or another window.
  const focusActiveTerminal = useCallback(() => {
    if (dialogOpen()) return;
    const leaf = M.activeLeaf(tabsRef.current);
    if (leaf) registry.get(TerminalRegistry.key(leaf.id, leaf.gen))?.focus();
  }, [registry]);
  useEffect(() => {
    const onAsk = () => focusActiveTerminal();
    const onWindowFocus = () => {
      const a = document.activeElement;
      if (!a || a === document.body) focusActiveTerminal();
    };
    window.addEventListener(FOCUS_TERMINAL_EVENT, onAsk);
    window.addEventListener('focus', onWindowFocus);
    api.dialogs.closed = onWindowFocus;
    return () => {
      if (api.dialogs.closed === onWindowFocus) api.dialogs.closed = null;
      window.removeEventListener(FOCUS_TERMINAL_EVENT, onAsk);
      window.removeEventListener('focus', onWindowFocus);
    };
  }, [api, focusActiveTerminal]);

  // Keyboard shortcuts of the main window.
  const keymap = useMemo(() => shortcutMap(s.keybindings), [s.keybindings]);
  const slotsRef = useRef(slots);
  slotsRef.current = slots;
  useEffect(() => {
    const run = (cmd: string) => {
      const slots = slotsRef.current;
      switch (cmd) {
        case 'command-palette':
          slots.openCommandPalette?.();
          break;
        case 'open-settings':
          slots.openSettings?.();
          break;
        case 'new-terminal':
          ops.openLocal();
          break;
        case 'close-tab':
          ops.closeActiveTab();
          break;
        case 'next-tab':
          setTabs((t) => M.stepTab(t, 1));
          break;
        case 'prev-tab':
          setTabs((t) => M.stepTab(t, -1));
          break;
        case 'split-right':
          ops.splitSame('row');
          break;
        case 'split-down':
          ops.splitSame('col');
          break;
        case 'close-pane':
          ops.closeActivePane();
          break;
        case 'focus-next-pane':
          setTabs((t) => M.stepPane(t, 1));
          break;
        case 'focus-prev-pane':
          setTabs((t) => M.stepPane(t, -1));
          break;
        case 'toggle-sftp': {
          const a = tabsRef.current.active;
          if (a && M.serverPane(M.activeTab(tabsRef.current))) setTabs((t) => M.toggleSftp(t, a));
          break;
        }
        case 'toggle-broadcast':
          ops.toggleBroadcast();
          break;
      }
    };
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (target?.closest?.('[data-captures-keys]')) return;
      const combo = comboFromEvent(e);
      const cmd = combo ? keymap.get(combo) : undefined;
      if (!cmd || TERMINAL_COMMANDS.has(cmd)) return;
      // Without a slot the palette and the settings belong to the server list's own
      // shortcut handling: let the key go through to it.
      if (cmd === 'command-palette' && !slotsRef.current.openCommandPalette) return;
      if (cmd === 'open-settings' && !slotsRef.current.openSettings) return;
      e.preventDefault();
      e.stopPropagation();
      run(cmd);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [keymap, ops, setTabs]);

  // Start-up: settings are read; then the saved layout and the server list decide the first tabs.
  useEffect(() => {
    if (detached) {
      reloadServers();
      return;
    }
    let gone = false;
    Promise.all([api.layout.get().catch(() => null), api.servers.list().catch(() => []), api.auxLayout.get().catch(() => null)]).then(
      ([layout, list, aux]) => {
        if (gone) return;
        const known = Array.isArray(list) ? (list as M.ServerRef[]) : [];
        setServers(known);
        const initial = startupTabs(settings.value, layout, aux, known, newId);
        if (initial.tabs.length) {
          setTabs((t) => M.appendTabs(t, initial.tabs));
          if (M.hasSshPane(initial.tabs)) collapseOnConnect();
        }
        setStartupDone(true);
      },
    );
    return () => {
      gone = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api, settings, setTabs, collapseOnConnect]);

  // A tab coming back from its own window.
  useEffect(() => {
    if (detached) return;
    return api.listen(REATTACH_TAB, (p) => {
      const info = p as M.DetachedTabInfo;
      if (typeof info?.sessionId === 'string') setTabs((t) => M.reattachTab(t, info, newId));
    });
  }, [api, detached, setTabs]);

  /** Moves the active tab into a window of its own; the session is claimed for that window first. */
  const detachActive = useCallback(async () => {
    const tab = M.activeTab(tabsRef.current);
    const check = M.canDetach(tab, (id) => serversRef.current.some((x) => x.id === id));
    if (!check.ok) {
      if (check.notice) await api.dialogs.message(check.notice, { title: 'Vornik' }).catch(() => {});
      focusActiveTerminal();
      return;
    }
    const leaf = check.leaf;
    const sessionId = leaf.sessionId!;
    const spec = tabWindow({ sessionId, serverId: leaf.serverId ?? '', title: tab!.title, workspace: tab!.workspace, sftpOpen: tab!.sftpOpen, kind: leaf.kind });
    try {
      await api.session.claim(sessionId, spec.label);
      await openDetached(
        { invoke: api.invoke, cmds: windowCommands(api.invoke), pageUrl: window.location.href, listen: (e, h) => api.listen(e, h), sleep: (ms) => new Promise((r) => setTimeout(r, ms)) },
        spec,
      );
    } catch (e) {
      await api.session.claim(sessionId, api.label).catch(() => {});
      await api.dialogs.message(detachFailedText(e), { title: 'Vornik' }).catch(() => {});
      return;
    }
    const term = registry.get(TerminalRegistry.key(leaf.id, leaf.gen));
    if (term) term.keepSession = true;
    setTabs((t) => M.closeTab(t, tab!.key).state);
  }, [api, registry, setTabs, focusActiveTerminal]);

  // A detached tab's own close button ends its session, then the window goes.
  const reattaching = useRef(false);
  useEffect(() => {
    if (!detached) return;
    return api.listen(WINDOW_EVENTS.closeRequested, (p) => {
      const l = (p as { label?: unknown } | null)?.label;
      if ((l !== undefined && l !== api.label) || reattaching.current) return;
      const ids = M.allSessions(tabsRef.current);
      void Promise.all(ids.map((id) => api.session.close(id).catch(() => {}))).then(() =>
        windowCommands(api.invoke).destroy(api.label).catch(() => {}),
      );
    });
  }, [api, detached]);

  /** A detached tab going back: the main window takes the session and this window closes. */
  const reattachToMain = useCallback(async () => {
    const tab = M.activeTab(tabsRef.current);
    const leaf = leaves(tab?.root)[0];
    if (!tab || !leaf?.sessionId) return;
    reattaching.current = true;
    const term = registry.get(TerminalRegistry.key(leaf.id, leaf.gen));
    if (term) term.keepSession = true;
    await api.session.claim(leaf.sessionId, MAIN_LABEL).catch(() => {});
    const info: M.DetachedTabInfo = { sessionId: leaf.sessionId, serverId: leaf.serverId ?? '', title: tab.title, workspace: tab.workspace, sftpOpen: tab.sftpOpen, kind: leaf.kind };
    await api.emit(REATTACH_TAB, info);
    await api.invoke('windows_raise_group', { focused: MAIN_LABEL }).catch(() => {});
    await windowCommands(api.invoke).destroy(api.label).catch(() => {});
  }, [api, registry]);

  // The saved layout follows the terminal tabs.
  const layoutJson = useMemo(() => JSON.stringify(M.savedLayout(tabs)), [tabs]);
  useEffect(() => {
    if (!startupDone || detached) return;
    const t = setTimeout(
      () =>
        api.layout.set(JSON.parse(layoutJson)).then(() => clearNotice(LAYOUT_FAILED), failed(LAYOUT_FAILED)),
      LAYOUT_SAVE_DELAY_MS,
    );
    return () => clearTimeout(t);
  }, [api, layoutJson, startupDone]);

  // The workspace rail collapses by itself when a tab gets a connected session, if asked to.
  const active = M.activeTab(tabs);
  const pane = M.activeLeaf(tabs);
  const srvPane = M.serverPane(active);
  const connectedHere = !!srvPane && srvPane.status === 'connected';
  useEffect(() => {
    if (connectedHere && settings.value.autoCollapseWorkspaceRailOnConnect === true) setToolRailCollapsed(true);
  }, [connectedHere, active?.key, settings]);

  const serverOf = (id: string | undefined) => (id ? servers.find((x) => x.id === id) : undefined);
  const sshSessions = tabs.tabs.flatMap((t) =>
    leaves(t.root)
      .filter((l) => l.kind === 'ssh' && l.sessionId && l.status === 'connected')
      .map((l) => ({ sessionId: l.sessionId!, title: l.title || t.title })),
  );

  // The file manager of a tab in a window of its own; it comes back open through REATTACH_SFTP.
  const detachSftp = useCallback(
    async (tabKey: string, sessionId: string, serverId: string) => {
      try {
        await openDetached(
          { invoke: api.invoke, cmds: windowCommands(api.invoke), pageUrl: window.location.href, listen: (e, h) => api.listen(e, h), sleep: (ms) => new Promise((r) => setTimeout(r, ms)) },
          sftpWindow({ sessionId, serverId }, { width: 900, height: 620 }),
        );
      } catch (e) {
        await api.dialogs.message(detachFailedText(e), { title: 'Vornik' }).catch(() => {});
        return;
      }
      setTabs((t) => M.toggleSftp(t, tabKey));
    },
    [api, setTabs],
  );
  useEffect(() => {
    if (detached) return;
    return api.listen(REATTACH_SFTP, (p) => {
      const id = (p as { sessionId?: unknown } | null)?.sessionId;
      if (typeof id === 'string') setTabs((t) => reopenSftpFor(t, id));
    });
  }, [api, detached, setTabs]);
  // A detached file manager opens its files in this window's editor tabs.
  useEffect(() => {
    if (detached) return;
    return api.listen(OPEN_EDITOR, (p) => {
      const { sessionId, remotePath } = (p ?? {}) as { sessionId?: unknown; remotePath?: unknown };
      if (typeof sessionId === 'string' && typeof remotePath === 'string') setTabs((t) => M.openEditorTab(t, sessionId, remotePath, newId));
    });
  }, [api, detached, setTabs]);
  // A detached tool view that goes back (the container-log window) shows its tool in the session's tab.
  useEffect(() => {
    if (detached) return;
    return api.listen(REATTACH_WORKSPACE, (p) => {
      const info = p as { sessionId?: unknown; tool?: unknown } | null;
      if (typeof info?.sessionId === 'string' && typeof info.tool === 'string') setTabs((t) => showToolFor(t, info.sessionId as string, info.tool as string));
    });
  }, [api, detached, setTabs]);
  const activeFiles = panelSession(active);

  return (
    <div className="workspace" data-testid="workspace">
      {!detached && !hideRail && <ServerRail
        servers={servers}
        reloadServers={reloadServers}
        openServer={ops.openServer}
        openLocal={ops.openLocal}
        serverState={(id) => M.serverState(tabsRef.current, id)}
        collapsed={railCollapsed}
        setCollapsed={setRailCollapsed}
        width={Number(s.sidebarWidth) || 270}
      />}
      <section className="work-column">
        <TabBar
          api={api}
          state={tabs}
          servers={servers}
          forbidSessionRecording={settings.policy.forbidSessionRecording === true}
          select={(key) => setTabs((t) => (t.active === key ? t : { ...t, active: key }))}
          closeTab={(key) => void closeTab(key)}
          openLocal={ops.openLocal}
          toggleBroadcast={ops.toggleBroadcast}
          split={ops.split}
          askSplit={askSplit}
          toggleTunnels={
            active && pane?.kind === 'ssh' && pane.status === 'connected' && pane.sessionId
              ? () => setTabs((st) => M.setTool(st, active.key, active.workspace === 'tunnels' ? 'terminal' : 'tunnels'))
              : undefined
          }
          tunnelsOn={active?.workspace === 'tunnels'}
          onError={(text) => notify(text, 'session-log')}
          detach={detached || !M.canDetach(active, (id) => servers.some((x) => x.id === id)).ok ? undefined : () => void detachActive()}
          reattach={detached ? () => void reattachToMain() : undefined}
          sftpOn={active?.sftpOpen === true}
          toggleSftp={activeFiles && active ? () => setTabs((st) => M.toggleSftp(st, active.key)) : undefined}
        />
        <div className="work-area">
          {tabs.tabs.length === 0 && (
            <div className="empty-work" data-testid="empty-work">
              <div className="muted">Откройте сервер слева или локальный терминал (Ctrl+Shift+T).</div>
              {emptyExtra}
            </div>
          )}
          {tabs.tabs.map((t) => {
            const sp = M.serverPane(t);
            return (
              <div key={t.key} className="tab-body" style={{ display: t.key === tabs.active ? 'flex' : 'none' }} data-testid="tab-body">
                {sp && (
                  <ServerToolRail
                    api={api}
                    tab={t}
                    pane={sp}
                    server={serverOf(sp.serverId)}
                    collapsed={toolRailCollapsed}
                    setCollapsed={setToolRailCollapsed}
                    setTool={(tool) => setTabs((st) => M.setTool(st, t.key, tool))}
                    reconnect={() => reconnectNow(sp.id)}
                    editServer={slots.editServer}
                    openTools={detached ? undefined : () => setTabs((st) => M.openToolsTab(st, newId))}
                  />
                )}
                {t.kind === 'tools' && (
                  <div className="tools-tab" data-testid="tools-tab">
                    <div className="tools-tab-title">Утилиты</div>
                    <div className="muted">сеть, адреса и расчёты</div>
                    <Suspense fallback={null}>
                      <ToolsPanel api={api} sessions={sshSessions} sessionId={t.toolsFrom?.sessionId} openedSeq={t.toolsFrom?.seq} />
                    </Suspense>
                  </div>
                )}
                {t.kind === 'editor' && t.editor && (
                  <Suspense fallback={<div className="muted">Загрузка файла…</div>}>
                    <EditorTab
                      api={api}
                      sessionId={t.editor.sessionId}
                      remotePath={t.editor.remotePath}
                      server={t.editor.server}
                      active={t.key === tabs.active}
                      fontFamily={typeof s.fontFamily === 'string' ? s.fontFamily : undefined}
                      fontSize={Number(s.fontSize) || undefined}
                      onDirty={(dirty) => setTabs((st) => M.setTabDirty(st, t.key, dirty))}
                    />
                  </Suspense>
                )}
                {sp?.sessionId && sp.status === 'connected' && isMonitorTool(t.workspace) && (
                  <ServerTool
                    api={api}
                    tool={t.workspace}
                    sessionId={sp.sessionId}
                    server={serverOf(sp.serverId)}
                    title={t.title}
                    host={serverOf(sp.serverId)?.host}
                    settings={settings.value}
                    changeSettings={(patch) => settings.change(patch)}
                    setTool={(tool) => setTabs((st) => M.setTool(st, t.key, tool))}
                    editServer={slots.editServer}
                  />
                )}
                {/* The terminal stays mounted under a tool, so its session and scrollback live on. */}
                <div className={tabs.broadcast && M.openSessionCount(t) > 1 ? 'tab-panes broadcasting' : 'tab-panes'} style={t.kind === 'editor' || (sp?.sessionId && sp.status === 'connected' && isMonitorTool(t.workspace)) ? { display: 'none' } : undefined}>
                  {t.kind === 'terminal' && t.root && (
                    <PaneTree
                      node={t.root}
                      activePane={t.activePane}
                      actions={paneActions}
                      setShare={(id, pct) => setTabs((st) => ({ ...st, tabs: st.tabs.map((x) => (x.key === t.key && x.root ? { ...x, root: setSplitShare(x.root, id, pct) } : x)) }))}
                    />
                  )}
                </div>
                {t.sftpOpen && (() => {
                  const files = panelSession(t);
                  if (!files) return null;
                  return (
                    <FilePanel
                      key={files.sessionId}
                      api={api}
                      sessionId={files.sessionId}
                      settings={settings}
                      width={Number(s.sftpWidth) || 380}
                      onClose={() => setTabs((st) => M.toggleSftp(st, t.key))}
                      onOpenEditor={(remotePath) => setTabs((st) => M.openEditorTab(st, files.sessionId, remotePath, newId))}
                      onDetach={detached ? undefined : () => void detachSftp(t.key, files.sessionId, files.serverId)}
                    />
                  );
                })()}
              </div>
            );
          })}
        </div>
        <StatusBar
          api={api}
          tab={active}
          pane={pane}
          server={serverOf(pane?.serverId)}
          broadcast={tabs.broadcast}
          broadcastTargets={M.openSessionCount(active)}
        />
      </section>
      {hostKey && <HostKeyDialog key={hostKey.requestId} prompt={hostKey} answer={answerHostKey} />}
      {!hostKey && ki && <KiDialog key={`${ki.id}`} prompt={ki} answer={answerKi} />}
      <Suspense fallback={null}>
      {keygenOpen && <KeygenDialog api={api} sessions={sshSessions} onClose={() => setKeygenOpen(false)} />}
      {profilesOpen && (
        <WorkspaceProfilesDialog
          api={api}
          servers={servers}
          current={M.savedLayout(tabs)}
          open={openProfile}
          onClose={() => setProfilesOpen(false)}
        />
      )}
      </Suspense>
      <PageEvent name={OPEN_KEYGEN_EVENT} run={() => setKeygenOpen(true)} />
      <PageEvent name={OPEN_PROFILES_EVENT} run={() => setProfilesOpen(true)} />
    </div>
  );
}

/** Which host a pane is on, as its head line says: the server's name and address, or the local machine. */
export function paneHost(leaf: Leaf, servers: readonly M.ServerRef[]): { text: string; local: boolean } {
  if (leaf.kind === 'local') return { text: `${M.LOCAL_TITLE} · этот компьютер`, local: true };
  const server = leaf.serverId ? servers.find((x) => x.id === leaf.serverId) : undefined;
  if (!server) return { text: leaf.title, local: false };
  return { text: `${server.name || server.host || leaf.title} · ${subtitle(server as ServerRecord)}`, local: false };
}

/** Page events through which other views (the command palette) open the work area's dialogs. */
export const OPEN_KEYGEN_EVENT = 'vornik:open-keygen';
export const OPEN_PROFILES_EVENT = 'vornik:open-workspaces';

function PageEvent({ name, run }: { name: string; run: () => void }) {
  useEffect(() => {
    const h = () => run();
    window.addEventListener(name, h);
    return () => window.removeEventListener(name, h);
  }, [name, run]);
  return null;
}
