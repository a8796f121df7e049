import { Suspense, lazy, useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { viewFromQuery, type ViewKind } from '../windows/labels';
import { applyTheme, type ThemeTarget } from '../theme/derive';
import { themeByName } from '../theme/themes';
import { MinimizedHintButton } from './MinimizedHintButton';
import { NoticeBar } from './NoticeBar';
import { TitleBar } from './TitleBar';
import { startWindowFrame, type WindowFrame } from './window_frame';

// The views (terminal, work area, server list) come in a chunk of their own whose
// loading starts at once, so the window's frame is drawn while it is parsed.
const views = import('./MainView');
const MainView = lazy(() => views.then((m) => ({ default: m.MainView })));
const DetachedTabView = lazy(() => views.then((m) => ({ default: m.DetachedTabView })));
const SftpWindowView = lazy(() => import('../files/SftpWindowView').then((m) => ({ default: m.SftpWindowView })));
const DockerLogsWindow = lazy(() => import('../docker/DockerLogsWindow').then((m) => ({ default: m.DockerLogsWindow })));
const ServerToolWindow = lazy(() => import('../monitor/ServerToolWindow').then((m) => ({ default: m.ServerToolWindow })));

/** Marks the document root the way the style sheet expects for this kind of window. */
export function rootClasses(view: ViewKind): string[] {
  return view === 'main' ? ['frameless'] : ['aux-win', 'frameless'];
}

function titleOf(view: ViewKind, search: string): string {
  if (view === 'main') return 'Vornik';
  const q = new URLSearchParams(search);
  return q.get('title') || q.get('name') || 'Vornik';
}

export function App({ api, search }: { api: Api; search: string }) {
  const view = viewFromQuery(search);
  const [frame, setFrame] = useState<WindowFrame | null>(null);
  const [platform, setPlatform] = useState<string | null>(null);

  useEffect(() => {
    let f: WindowFrame | null = null;
    let gone = false;
    api
      .invoke<string>('app_platform')
      .catch(() => '')
      .then((platform) => {
        if (gone) return;
        setPlatform(platform);
        f = startWindowFrame(api, platform);
        setFrame(f);
      });
    return () => {
      gone = true;
      f?.dispose();
    };
  }, [api]);

  useEffect(() => {
    // Detached windows take the theme and density once; the work area follows changes itself.
    if (view === 'main' || view === 'detachedTab') return;
    api.settings.get().then(
      (st) => applyTheme(document.documentElement as unknown as ThemeTarget, themeByName(st?.theme), st?.density),
      () => applyTheme(document.documentElement as unknown as ThemeTarget, themeByName(undefined), undefined),
    );
  }, [api, view]);

  return (
    <div className="app" data-view={view}>
      <TitleBar api={api} frame={frame} title={titleOf(view, search)}>
        {view === 'main' && <MinimizedHintButton api={api} />}
      </TitleBar>
      <main className={view === 'main' || view === 'detachedTab' ? 'app-body has-workspace' : 'app-body'}>
        <Suspense fallback={null}>
          {view === 'main' && <MainView api={api} platform={platform} />}
          {view === 'detachedTab' && <DetachedTabView api={api} search={search} />}
          {view === 'sftp' && <SftpWindowView api={api} search={search} />}
          {view === 'workspace' && <ServerToolWindow api={api} search={search} />}
          {view === 'dockerLogs' && <DockerLogsWindow api={api} search={search} />}
        </Suspense>
      </main>
      <NoticeBar />
    </div>
  );
}
