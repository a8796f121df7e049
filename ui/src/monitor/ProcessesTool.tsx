import { useCallback, useMemo, useState } from 'react';
import { errorText } from '../bridge/errors';
import { DEFAULT_SORT, canKill, nextSort, processLimitNote, searchRows, sortRows, type ProcessRow, type SortKey, type SortState } from './rules';
import type { ToolProps } from '../shared/tool';
import { useListing, type ListingAnswer } from './useListing';
import { Icon } from '../icons/Icon';

const SORT_KEY = 'vornik.sort.processes';
const COLUMNS: [SortKey, string][] = [['pid', 'PID'], ['user', 'User'], ['cpu', 'CPU'], ['mem', 'MEM'], ['stat', 'STAT'], ['cmd', 'CMD']];

function storedSort(): SortState {
  try {
    const s = JSON.parse(localStorage.getItem(SORT_KEY) ?? 'null');
    if (s && COLUMNS.some(([k]) => k === s.key) && (s.dir === 'asc' || s.dir === 'desc')) return s;
  } catch {
    // A damaged stored order falls back to the default.
  }
  return DEFAULT_SORT;
}

function Pct({ v }: { v: number | null }) {
  if (v === null || v === undefined || Number.isNaN(v)) return <span title="Система не сообщает это значение">—</span>;
  return (
    <span>
      {v.toFixed(1)}
      <span className="mon-bar" style={{ width: `${Math.min(100, Math.max(0, v)) * 0.4}px` }} />
    </span>
  );
}

export function ProcessesTool({ api, sessionId, head }: ToolProps) {
  const fetchRows = useCallback(() => api.workspace.processes<ListingAnswer<ProcessRow>>(sessionId), [api, sessionId]);
  const { rows, note, error, setError, load } = useListing<ProcessRow>(fetchRows, 'Не удалось получить процессы');
  const [query, setQuery] = useState('');
  const [sort, setSort] = useState<SortState>(storedSort);
  const [killing, setKilling] = useState<Set<number>>(new Set());
  const shown = useMemo(() => sortRows(searchRows(rows ?? [], query), sort), [rows, query, sort]);
  const changeSort = (k: SortKey) => {
    const n = nextSort(sort, k);
    setSort(n);
    localStorage.setItem(SORT_KEY, JSON.stringify(n));
  };
  const kill = async (r: ProcessRow) => {
    if (!(await api.dialogs.confirm(`Завершить процесс ${r.pid} (${r.cmd})?`))) return;
    setKilling((s) => new Set(s).add(r.pid));
    try {
      const a = await api.workspace.kill<{ ok?: boolean; error?: string }>(sessionId, r.pid);
      if (a?.ok) load();
      else setError(a?.error || 'kill не удался');
    } catch (e) {
      setError(errorText(e) || 'kill не удался');
    } finally {
      setKilling((s) => {
        const n = new Set(s);
        n.delete(r.pid);
        return n;
      });
    }
  };
  const total = rows?.length ?? 0;
  const limitNote = processLimitNote(total);
  return (
    <div className="mon-tool" data-testid="tool-processes">
      <div className="mon-head">
        <h3>Процессы</h3>
        <input
          style={{ flex: 1 }}
          placeholder="Поиск: имя, пользователь, PID, состояние - можно несколько слов"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => e.key === 'Escape' && setQuery('')}
          data-testid="process-search"
        />
        <span className="muted" data-testid="process-count">{shown.length !== total ? `${shown.length} из ${total}` : total}</span>
        <button type="button" onClick={load}>Обновить</button>
        {head}
      </div>
      {error && <div className="mon-error" onClick={() => setError(null)}>{error}</div>}
      {note && <div className="mon-note">{note}</div>}
      {limitNote && <div className="mon-note">{limitNote}</div>}
      {rows === null ? (
        <div className="muted">Загрузка…</div>
      ) : shown.length === 0 ? (
        <div className="muted">Ничего не найдено.</div>
      ) : (
        <table className="mon-table">
          <thead>
            <tr>
              {COLUMNS.map(([k, label]) => (
                <th key={k} onClick={() => changeSort(k)}>
                  {label}
                  {sort.key === k ? <Icon name={sort.dir === 'asc' ? 'sort-asc' : 'sort-desc'} /> : ''}
                </th>
              ))}
              <th />
            </tr>
          </thead>
          <tbody>
            {shown.map((r) => (
              <tr key={r.pid} data-pid={r.pid}>
                <td className="mono">{r.pid}</td>
                <td>{r.user}</td>
                <td><Pct v={r.cpu} /></td>
                <td><Pct v={r.mem} /></td>
                <td>{r.stat}</td>
                <td className="mono">{r.cmd}</td>
                <td>
                  {canKill(r.pid) && !killing.has(r.pid) && (
                    <button type="button" onClick={() => void kill(r)} data-testid="kill">Kill</button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
