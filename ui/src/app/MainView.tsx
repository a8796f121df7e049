// The main window's view: nothing until the vault has answered, then either
// the unlock screen or the work area with this window's settings.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { SettingsStore } from './settings';
import { UnlockScreen } from './UnlockScreen';
import { Workspace, type WorkspaceOps } from './Workspace';
import { Home } from '../servers/Home';
import { useSettingsStore } from '../settings/useSettings';
import { detachedInfoFromQuery } from '../tabs/model';
import type { WorkspaceSlots } from './rail_slot';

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
            <span className="paths-key">config</span> <code data-testid="path-config">{paths.config}</code>
          </div>
          <div>
            <span className="paths-key">logs</span> <code data-testid="path-logs">{paths.logs}</code>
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

/** The server list around the work area: its rail, empty-area texts and dialogs. */
function ServersAndWork({ api, settings, platform, slots }: { api: Api; settings: SettingsStore; platform: string | null; slots?: WorkspaceSlots }) {
  const servers = useSettingsStore(api);
  const ops = useRef<WorkspaceOps | null>(null);
  const onOps = useCallback((o: WorkspaceOps) => {
    ops.current = o;
  }, []);
  const onServersLoaded = useCallback(() => ops.current?.reloadServers(), []);
  return (
    <Home
      api={api}
      store={servers.store}
      settings={servers.settings}
      platform={platform}
      onOpenServer={(id) => ops.current?.openServerById(id)}
      onLocalTerminal={() => ops.current?.openLocal()}
      onServersLoaded={onServersLoaded}
      connState={(id) => ops.current?.serverState(id)}
    >
      {(emptyMain) => (
        <Workspace
          api={api}
          settings={settings}
          slots={slots}
          hideRail
          onOps={onOps}
          emptyExtra={
            <>
              {emptyMain}
              <AppPaths api={api} />
            </>
          }
        />
      )}
    </Home>
  );
}

export function MainView({ api, slots, platform = null }: { api: Api; slots?: WorkspaceSlots; platform?: string | null }) {
  const [gate, setGate] = useState<Gate>('waiting');
  const [settingsReady, setSettingsReady] = useState(false);
  const settings = useMemo(
    () => new SettingsStore({ get: () => api.settings.get(), set: (p) => api.settings.set(p), policy: () => api.policy.status() }),
    [api],
  );

  useEffect(() => {
    let gone = false;
    api.vault.status().then(
      (st) => !gone && setGate((st as { locked?: unknown } | null)?.locked === true ? 'locked' : 'open'),
      // Without an answer there is nothing to unlock with; the work area opens and
      // any secret it needs is asked for when a connection wants it.
      () => !gone && setGate('open'),
    );
    settings.load().finally(() => !gone && setSettingsReady(true));
    return () => {
      gone = true;
    };
  }, [api, settings]);

  if (gate === 'waiting') return null;
  if (gate === 'locked') return <UnlockScreen api={api} onUnlocked={() => setGate('open')} />;
  if (!settingsReady) return null;
  return <ServersAndWork api={api} settings={settings} platform={platform} slots={slots} />;
}

/** A detached-tab window: the one tab, with its session re-attached through the replay. */
export function DetachedTabView({ api, search }: { api: Api; search: string }) {
  const info = useMemo(() => detachedInfoFromQuery(search), [search]);
  const [ready, setReady] = useState(false);
  const settings = useMemo(
    () => new SettingsStore({ get: () => api.settings.get(), set: (p) => api.settings.set(p), policy: () => api.policy.status() }),
    [api],
  );
  useEffect(() => {
    let gone = false;
    settings.load().finally(() => !gone && setReady(true));
    return () => {
      gone = true;
    };
  }, [settings]);
  if (!info || !ready) return null;
  return <Workspace api={api} settings={settings} detached={info} />;
}
