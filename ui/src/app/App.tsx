import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { viewFromQuery, type ViewKind } from '../windows/labels';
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

export function App({ api, search }: { api: Api; search: string }) {
  const view = viewFromQuery(search);
  const [frame, setFrame] = useState<WindowFrame | null>(null);
  const [paths, setPaths] = useState<{ config: string; logs: string } | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let f: WindowFrame | null = null;
    let gone = false;
    api
      .invoke<string>('app_platform')
      .catch(() => '')
      .then((platform) => {
        if (gone) return;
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
      <main className="app-body">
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
