// The log text view of the server's logs and of every Docker log view.
import { useEffect, useRef, useState } from 'react';
import { classifyLine } from './logLines';

const ZOOM_KEY = 'vornik.logs.zoom';

/** The log text view: one row per line, coloured by its class, scrolled to the end on change. */
export function LogText({ lines }: { lines: string[] }) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [zoom, setZoom] = useState(() => Number(localStorage.getItem(ZOOM_KEY)) || 1);
  useEffect(() => {
    if (ref.current) ref.current.scrollTop = ref.current.scrollHeight;
  }, [lines]);
  return (
    <div
      className="mon-log"
      ref={ref}
      title="Масштаб (Ctrl+колесо)"
      style={{ fontSize: `${12 * zoom}px` }}
      data-testid="log-text"
      onWheel={(e) => {
        if (!e.ctrlKey) return;
        const z = Math.min(3, Math.max(0.5, zoom + (e.deltaY < 0 ? 0.1 : -0.1)));
        setZoom(z);
        localStorage.setItem(ZOOM_KEY, String(z));
      }}
    >
      {lines.length === 0 ? <div className="muted">(пусто)</div> : lines.map((l, i) => <div key={i} className={classifyLine(l) ?? undefined}>{l || ' '}</div>)}
    </div>
  );
}
