import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { viewFromQuery, type ViewKind } from '../windows/labels';
import { Home } from '../servers/Home';
import { UnlockScreen } from '../settings/UnlockScreen';
import { useSettingsStore } from '../settings/useSettings';
import { MinimizedHintButton } from './MinimizedHintButton';
import { TitleBar } from './TitleBar';
import { startWindowFrame, type WindowFrame } from './window_frame';

/** Marks the document root the way the style sheet expects for this kind of window. */
export function rootClasses(view: ViewKind): string[] {
  return view === 'main' ? ['frameless'] : ['aux-win', 'frameless'];
}

function titleOf(view: ViewKind, search: string): string {
  if (view === 'main') return 'Vornik';
  const q = new URLSearchParams(search);
  return q.get('title') || q.get('name') || 'Vornik';
}

/** The main view: nothing until the vault answers, then the unlock screen or the servers. */
function MainView({ api, platform, onOpenServer, children }: { api: Api; platform: string | null; onOpenServer: (id: string) => void; children?: React.ReactNode }) {
  const [vault, setVault] = useState<'wait' | 'locked' | 'open'>('wait');
  const { store, settings } = useSettingsStore(api);
  useEffect(() => {
    api.vault.status().then(
      (v) => setVault((v as { locked?: boolean } | null)?.locked === true ? 'locked' : 'open'),
      () => setVault('open'),
    );
  }, [api]);
  if (vault === 'wait') return null;
  if (vault === 'locked') return <UnlockScreen api={api} onUnlocked={() => setVault('open')} />;
  return (
    <Home api={api} store={store} settings={settings} platform={platform} onOpenServer={onOpenServer}>
      {children}
    </Home>
  );
}

export function App({ api, search, onOpenServer = () => {} }: { api: Api; search: string; onOpenServer?: (id: string) => void }) {
  const view = viewFromQuery(search);
  const [frame, setFrame] = useState<WindowFrame | null>(null);
  const [paths, setPaths] = useState<{ config: string; logs: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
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
    if (view !== 'main') return;
    api.app.paths().then(setPaths, (e) => setError(errorText(e)));
  }, [api, view]);

  return (
    <div className="app" data-view={view}>
      <TitleBar api={api} frame={frame} title={titleOf(view, search)}>
        {view === 'main' && <MinimizedHintButton api={api} />}
      </TitleBar>
      <main className={view === 'main' ? 'app-body app-main' : 'app-body'}>
        {view === 'main' && <MainView api={api} platform={platform} onOpenServer={onOpenServer} />}
        {view === 'main' && (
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
        )}
      </main>
    </div>
  );
}
