// The main window's server side: the rail on the left, the empty main area
// (or the workspace given as children), and the dialogs reached from them:
// the server form, group settings, the palette, settings and the action log.

import { Suspense, lazy, useCallback, useEffect, useMemo, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { Palette } from '../palette/Palette';
import { paletteItems, type PaletteAction, type PaletteTab, type PALETTE_TOOLS } from '../palette/palette';
import type { PolicyStatus } from '../settings/logic';
import { comboFromEvent, effectiveCombo, shortcutMap } from '../settings/shortcuts';
import type { SettingsStore } from '../settings/store';
import { EmptyMain } from './EmptyMain';
import { offeredImporters, probeLinuxStores, type Importer, type ImporterId } from './importers';
import type { ServerRecord } from './model';
import { runImport } from './ops';
import { ServerRail, type ListAction } from './ServerRail';
import './home.css';
import { failed } from '../app/notice';

// The dialogs load when first opened, so a window starts with less to parse.
const ActionLogDialog = lazy(() => import('../actionlog/ActionLogDialog').then((m) => ({ default: m.ActionLogDialog })));
const SettingsDialog = lazy(() => import('../settings/SettingsDialog').then((m) => ({ default: m.SettingsDialog })));
const GroupSettings = lazy(() => import('./GroupSettings').then((m) => ({ default: m.GroupSettings })));
const ServerForm = lazy(() => import('./ServerForm').then((m) => ({ default: m.ServerForm })));

export interface HomeProps {
  api: Api;
  store: SettingsStore;
  settings: Record<string, unknown>;
  platform: string | null;
  onOpenServer: (id: string) => void;
  onLocalTerminal?: () => void;
  /** Open tabs, for the palette. */
  tabs?: PaletteTab[];
  activeSshTab?: boolean;
  onFocusTab?: (id: string) => void;
  onSwitchTool?: (tool: (typeof PALETTE_TOOLS)[number]) => void;
  /** Palette actions that belong to other views (key generator, tools, tasks …). */
  onAction?: (a: PaletteAction | ListAction) => void;
  connState?: (id: string) => string | undefined;
  /** The work area; a function receives the empty main area to show while no tab is open
   *  and the opener of the server form for a saved server (the work area's edit buttons). */
  children?: React.ReactNode | ((emptyMain: React.ReactNode, editServer: (serverId: string) => void) => React.ReactNode);
  /** Told after the list was read again (the work area keeps its own copy). */
  onServersLoaded?: () => void;
  /** The rail folded to a narrow strip (opening a connection folds it, per the settings). */
  railCollapsed?: boolean;
  setRailCollapsed?: (collapsed: boolean) => void;
}

type Dialog = null | { kind: 'form'; server: ServerRecord | null } | { kind: 'groups' } | { kind: 'palette' } | { kind: 'settings' } | { kind: 'log' };

export function Home(props: HomeProps) {
  const { api, store, settings, platform } = props;
  const [servers, setServers] = useState<ServerRecord[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [policy, setPolicy] = useState<PolicyStatus | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [error, setError] = useState<string | null>(null);

  const reload = useCallback(async () => {
    const list = await api.servers.list<ServerRecord[]>();
    setServers(Array.isArray(list) ? list : []);
    setLoaded(true);
    props.onServersLoaded?.();
  }, [api, props.onServersLoaded]);

  useEffect(() => {
    reload().catch((e) => setError(errorText(e)));
    api.policy.status().then((p) => setPolicy(p as PolicyStatus), () => setPolicy(null));
  }, [api, reload]);

  const [stores, setStores] = useState<Set<ImporterId> | null>(null);
  useEffect(() => {
    if (platform === null || platform === 'windows') return;
    let gone = false;
    void probeLinuxStores({ home: () => api.localfs.home(), documents: () => api.app.paths().then((p) => (p as { documents?: unknown }).documents), list: (path) => api.localfs.list(path) }).then((s) => !gone && setStores(s));
    return () => {
      gone = true;
    };
  }, [api, platform]);
  const importers = useMemo(() => offeredImporters(platform, stores), [platform, stores]);

  const runAction = (a: PaletteAction) => {
    if (a === 'settings') setDialog({ kind: 'settings' });
    else if (a === 'action-log') setDialog({ kind: 'log' });
    else if (a === 'add-server') setDialog({ kind: 'form', server: null });
    else if (a === 'local-terminal') props.onLocalTerminal?.();
    else if (a === 'quit') void api.invoke('app_quit').catch(failed('Не удалось выйти из Vornik'));
    else props.onAction?.(a);
  };

  // The two shortcuts of these views; the other commands belong to the workspace.
  useEffect(() => {
    const map = shortcutMap(settings.keybindings);
    const onKey = (e: KeyboardEvent) => {
      const combo = comboFromEvent(e);
      if (!combo) return;
      const cmd = map.get(combo);
      if (cmd === 'command-palette') {
        e.preventDefault();
        e.stopPropagation();
        // An open form keeps its typing; the shortcut waits until it is closed.
        setDialog((d) => (d && d.kind !== 'palette' ? d : { kind: 'palette' }));
      } else if (cmd === 'open-settings') {
        e.preventDefault();
        e.stopPropagation();
        setDialog((d) => (d && d.kind !== 'settings' ? d : { kind: 'settings' }));
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [settings.keybindings]);

  const items = useMemo(
    () =>
      paletteItems({
        servers,
        activeSshTab: props.activeSshTab === true,
        tabs: props.tabs ?? [],
        openServer: props.onOpenServer,
        runAction,
        switchTool: (t) => props.onSwitchTool?.(t),
        focusTab: (id) => props.onFocusTab?.(id),
        comboOf: (command) => effectiveCombo(command, settings.keybindings),
      }),
    [servers, props.tabs, props.activeSshTab, settings.keybindings],
  );

  const doImport = (i: Importer) =>
    void runImport(api, i)
      .catch((e) => setError(errorText(e)))
      .then(() => reload());

  // The form opens on the list's own record of the server, so it shows what is stored.
  const editServer = useCallback((serverId: string) => {
    api.servers.list<ServerRecord[]>().then(
      (list) => {
        const all = Array.isArray(list) ? list : [];
        setServers(all);
        const found = all.find((s) => s.id === serverId);
        if (found) setDialog({ kind: 'form', server: found });
        else setError('Сервер не найден');
      },
      (e) => setError(errorText(e)),
    );
  }, [api]);

  const emptyMain = loaded && (
    <EmptyMain
      hasServers={servers.length > 0}
      importers={importers}
      forbidLocalTerminal={policy?.forbidLocalTerminal === true}
      onImport={doImport}
      onAddServer={() => setDialog({ kind: 'form', server: null })}
      onLocalTerminal={() => props.onLocalTerminal?.()}
    />
  );

  return (
    <div className="home">
      <ServerRail
        api={api}
        servers={servers}
        store={store}
        settings={settings}
        importers={importers}
        reload={reload}
        onOpenServer={props.onOpenServer}
        onEdit={(server) => setDialog({ kind: 'form', server })}
        onGroupSettings={() => setDialog({ kind: 'groups' })}
        onListAction={(a) => props.onAction?.(a)}
        connState={props.connState}
        collapsed={props.railCollapsed === true}
        setCollapsed={props.setRailCollapsed}
      />
      <div className="home-main">
        {error && (
          <div className="error" data-testid="home-error">
            {error}
          </div>
        )}
        {typeof props.children === 'function' ? props.children(emptyMain, editServer) : (props.children ?? emptyMain)}
      </div>
      <Suspense fallback={null}>
      {dialog?.kind === 'form' && (
        <ServerForm
          api={api}
          server={dialog.server}
          servers={servers}
          policy={policy ?? {}}
          onClose={() => setDialog(null)}
          onSaved={() => {
            setDialog(null);
            reload().catch((e) => setError(errorText(e)));
          }}
        />
      )}
      {dialog?.kind === 'groups' && <GroupSettings api={api} servers={servers} store={store} settings={settings} reload={reload} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'palette' && <Palette items={items} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'settings' && (
        <SettingsDialog
          api={api}
          store={store}
          settings={settings}
          platform={platform}
          policy={policy}
          onOpenActionLog={() => setDialog({ kind: 'log' })}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog?.kind === 'log' && <ActionLogDialog api={api} onClose={() => setDialog(null)} />}
      </Suspense>
    </div>
  );
}
