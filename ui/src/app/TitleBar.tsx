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
  // A button's tooltip would stay up after the window moved away under the pointer;
  // after a press the buttons show none until the pointer leaves them.
  const [tips, setTips] = useState(true);
  const tip = (text: string) => (tips ? text : undefined);
  const pressed = () => setTips(false);

  return (
    <header className="titlebar">
      <div className="titlebar-drag" {...{ [DRAG_ATTR]: '' }} data-testid="drag-region">
        <span className="titlebar-title">{title}</span>
      </div>
      {children}
      <div className="titlebar-buttons" onPointerLeave={() => setTips(true)} onPointerDown={pressed}>
        <button type="button" className="win-btn" title={tip('Свернуть')} aria-label="Свернуть" data-testid="win-minimize" onClick={minimize}>
          &#x2013;
        </button>
        <button type="button" className="win-btn" title={tip(maxCaption)} aria-label={maxCaption} data-testid="win-maximize" onClick={toggle}>
          {maximized ? '\u2750' : '\u25a1'}
        </button>
        <button type="button" className="win-btn win-close" title={tip('Закрыть')} aria-label="Закрыть" data-testid="win-close" onClick={close}>
          &#x2715;
        </button>
      </div>
    </header>
  );
}
