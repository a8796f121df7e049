import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { WINDOW_EVENTS } from '../windows/framework';
import { DRAG_ATTR } from './drag_region';
import type { WindowFrame } from './window_frame';

export function TitleBar({ api, frame, title, children }: { api: Api; frame: WindowFrame | null; title: string; children?: React.ReactNode }) {
  const label = api.label;
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    if (!frame) return;
    const reread = () => void frame.cmds.isMaximized(label).then(setMaximized, () => {});
    reread();
    return api.listen(WINDOW_EVENTS.resized, reread);
  }, [api, frame, label]);

  const minimize = () => {
    frame?.dock.suppressRestore();
    void frame?.cmds.minimize(label).catch(() => {});
  };
  const toggle = () => void frame?.cmds.toggleMaximize(label).catch(() => {});
  const close = () => void frame?.cmds.close(label).catch(() => {});
  const maxCaption = maximized ? 'Восстановить' : 'Развернуть';

  return (
    <header className="titlebar">
      <div className="titlebar-drag" {...{ [DRAG_ATTR]: '' }} data-testid="drag-region">
        <span className="titlebar-title">{title}</span>
      </div>
      {children}
      <div className="titlebar-buttons">
        <button type="button" className="win-btn" title="Свернуть" aria-label="Свернуть" onClick={minimize}>
          &#x2013;
        </button>
        <button type="button" className="win-btn" title={maxCaption} aria-label={maxCaption} onClick={toggle}>
          {maximized ? '\u2750' : '\u25a1'}
        </button>
        <button type="button" className="win-btn win-close" title="Закрыть" aria-label="Закрыть" onClick={close}>
          &#x2715;
        </button>
      </div>
    </header>
  );
}
