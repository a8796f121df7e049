import { useCallback, useEffect, useMemo, useState } from 'react';
import { errorText } from '../bridge/errors';
import { cleanLogText, errorReport, filterLines } from './rules';
import type { ToolProps } from '../shared/tool';
import { LogText } from '../shared/LogText';
import { failed } from '../app/notice';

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
