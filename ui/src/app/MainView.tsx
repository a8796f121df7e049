// The main window's view: nothing until the vault has answered, then either
// the unlock screen or the work area with this window's settings. The window
// has one settings store; the server list and the work area share it, so a
// change made in the settings dialog reaches the terminals at once.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { UnlockScreen } from './UnlockScreen';
import { Workspace, type TabsSummary, type WorkspaceOps } from './Workspace';
import { Home } from '../servers/Home';
import { realTimers, type SettingsStore } from '../settings/store';
import { startAutomaticUpdateCheck } from '../update/update';
import { updateDeps } from '../update/deps';
import { useSettings, useWindowSettingsStore } from '../settings/useSettings';
import { detachedInfoFromQuery } from '../tabs/model';
import type { WorkspaceSlots } from './rail_slot';
import type { PaletteAction } from '../palette/palette';
import type { ListAction } from '../servers/ServerRail';
import { normalizeTool } from '../tabs/model';
import { TasksDialogHost } from '../tasks/TasksDialog';
import { MultiExecLauncher } from '../fleet/MultiExecDialog';

type Gate = 'waiting' | 'locked' | 'open';

function AppPaths({ api }: { api: Api }) {
  const [paths, setPaths] = useState<{ config: string; logs: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api.app.paths().then(setPaths, (e) => setError(errorText(e)));
  }, [api]);
  return (
    <section className="paths" data-testid="app-paths">
      {paths && (
        <>
          <div>
            <span className="paths-key">Настройки</span> <code data-testid="path-config">{paths.config}</code>
          </div>
          <div>
            <span className="paths-key">Журналы</span> <code data-testid="path-logs">{paths.logs}</code>
          </div>
        </>
      )}
      {error && (
        <div className="error" data-testid="app-error">
          {error}
        </div>
      )}
    </section>
  );
}

/** Page events that open the tasks and the multi-server execution dialogs. */
export const OPEN_TASKS_EVENT = 'vornik:open-tasks';
export const OPEN_MULTI_EXEC_EVENT = 'vornik:open-multi-exec';

/** The server list around the work area: its rail, empty-area texts and dialogs. */
function ServersAndWork({ api, settings, platform, slots }: { api: Api; settings: SettingsStore; platform: string | null; slots?: WorkspaceSlots }) {
  const values = useSettings(settings);
  const ops = useRef<WorkspaceOps | null>(null);
  const onOps = useCallback((o: WorkspaceOps) => {
    ops.current = o;
  }, []);
  const onServersLoaded = useCallback(() => ops.current?.reloadServers(), []);
  // The tabs as the server list and the palette show them; a change re-renders the rail's dots.
  const [summary, setSummary] = useState<TabsSummary>({ states: {}, tabs: [], activeSshTab: false });
  const [railCollapsed, setRailCollapsed] = useState(false);
  const onCollapseRail = useCallback(() => setRailCollapsed(true), []);
  const onAction = useCallback((a: PaletteAction | ListAction) => {
    const o = ops.current;
    if (a === 'keygen') o?.openKeygen();
    else if (a === 'workspaces') o?.openProfiles();
    else if (a === 'tools') o?.openTools();
    // The tasks and multi-server dialogs are views of their own; they listen for these.
    else if (a === 'tasks') window.dispatchEvent(new Event(OPEN_TASKS_EVENT));
    else if (a === 'multi-exec') window.dispatchEvent(new Event(OPEN_MULTI_EXEC_EVENT));
  }, []);
  return (
    <>
    <TasksDialogHost api={api} openEvent={OPEN_TASKS_EVENT} />
    <Home
      api={api}
      store={settings}
      settings={values}
      platform={platform}
      onOpenServer={(id) => ops.current?.openServerById(id)}
      onLocalTerminal={() => ops.current?.openLocal()}
      onServersLoaded={onServersLoaded}
      connState={(id) => summary.states[id]}
      tabs={summary.tabs}
      activeSshTab={summary.activeSshTab}
      onFocusTab={(id) => ops.current?.focusTab(id)}
      onSwitchTool={(t) => ops.current?.switchTool(normalizeTool(t.toLowerCase()))}
      onAction={onAction}
      railCollapsed={railCollapsed}
      setRailCollapsed={setRailCollapsed}
    >
      {(emptyMain, editServer) => (
        <Workspace
          api={api}
          settings={settings}
          slots={{ editServer, ...slots }}
          hideRail
          onOps={onOps}
          onTabsChanged={setSummary}
          onCollapseRail={onCollapseRail}
          emptyExtra={
            <>
              {emptyMain}
              <AppPaths api={api} />
            </>
          }
        />
      )}
    </Home>
    </>
  );
}

export function MainView({ api, slots, platform = null }: { api: Api; slots?: WorkspaceSlots; platform?: string | null }) {
  const [gate, setGate] = useState<Gate>('waiting');
  const { store: settings, loaded: settingsReady } = useWindowSettingsStore(api);

  // Only the main window looks for updates, silently; unreadable settings count as offline.
  useEffect(() => {
    if (!settingsReady) return;
    return startAutomaticUpdateCheck(updateDeps(api), () => !settings.readable || settings.value.offline === true, realTimers);
  }, [api, settings, settingsReady]);

  useEffect(() => {
    let gone = false;
    api.vault.status().then(
      (st) => !gone && setGate((st as { locked?: unknown } | null)?.locked === true ? 'locked' : 'open'),
      // Without an answer there is nothing to unlock with; the work area opens and
      // any secret it needs is asked for when a connection wants it.
      () => !gone && setGate('open'),
    );
    return () => {
      gone = true;
    };
  }, [api]);

  if (gate === 'waiting') return null;
  if (gate === 'locked') return <UnlockScreen api={api} onUnlocked={() => setGate('open')} />;
  if (!settingsReady) return null;
  return (
    <>
      <ServersAndWork api={api} settings={settings} platform={platform} slots={slots} />
      <MultiExecLauncher api={api} settings={settings} openEvent={OPEN_MULTI_EXEC_EVENT} />
    </>
  );
}

/** A detached-tab window: the one tab, with its session re-attached through the replay. */
export function DetachedTabView({ api, search }: { api: Api; search: string }) {
  const info = useMemo(() => detachedInfoFromQuery(search), [search]);
  const { store: settings, loaded: ready } = useWindowSettingsStore(api);
  if (!info || !ready) return null;
  return <Workspace api={api} settings={settings} detached={info} />;
}
