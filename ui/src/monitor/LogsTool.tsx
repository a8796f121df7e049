import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../bridge/errors';
import { classifyLine, cleanLogText, errorReport, filterLines } from './rules';
import type { ToolProps } from './ServerTool';
import { failed } from '../app/notice';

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

export function LogsTool({ api, sessionId, title, host, head }: ToolProps) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const load = useCallback(() => {
    setText(null);
    api.workspace.logs<{ ok?: boolean; text?: string; error?: string }>(sessionId).then(
      (a) => {
        if (a?.ok) setText(a.text ?? '');
        else {
          setError(a?.error || 'Не удалось прочитать логи');
          setText('');
        }
      },
      (e) => {
        setError(errorText(e) || 'Не удалось прочитать логи');
        setText('');
      },
    );
  }, [api, sessionId]);
  useEffect(load, [load]);
  const lines = useMemo(() => cleanLogText(text ?? ''), [text]);
  const shown = useMemo(() => filterLines(lines, query), [lines, query]);
  return (
    <div className="mon-tool" data-testid="tool-logs">
      <div className="mon-head">
        <h3>Логи хоста</h3>
        <input placeholder="Фильтр по строке…" value={query} onChange={(e) => setQuery(e.target.value)} data-testid="log-filter" />
        <button type="button" onClick={load}>Обновить</button>
        <button type="button" onClick={() => void api.clipboard.write(shown.join('\n')).catch(failed('Не удалось скопировать в буфер обмена'))}>Копировать видимое</button>
        <button
          type="button"
          onClick={() => {
            const r = errorReport(lines, { title, host, now: new Date() });
            void api.exportText(r.text, r.name).catch(failed('Не удалось сохранить отчёт'));
          }}
        >
          Выгрузить отчёт по ошибкам
        </button>
        <span className="spacer" />
        {head}
      </div>
      {error && <div className="mon-error" onClick={() => setError(null)}>{error}</div>}
      {text === null ? <div className="muted">Загрузка…</div> : <LogText lines={shown} />}
    </div>
  );
}
