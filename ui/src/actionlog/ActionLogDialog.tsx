// "Журнал действий": the newest records, search, chain check and export.

import { useCallback, useEffect, useMemo, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { detailCell, LIST_LIMIT, newestFirst, shownRows, statusLines, toRow, verifyText, type ActionRecord, type LogStatus } from './format';
import { DialogBox } from '../app/Modal';

export function ActionLogDialog({ api, onClose }: { api: Api; onClose: () => void }) {
  const [records, setRecords] = useState<ActionRecord[]>([]);
  const [status, setStatus] = useState<LogStatus | null>(null);
  const [query, setQuery] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(() => {
    setError(null);
    Promise.all([api.actionLog.list(LIST_LIMIT), api.actionLog.status()]).then(
      ([list, st]) => {
        setRecords(Array.isArray(list) ? newestFirst(list as ActionRecord[]) : []);
        setStatus(st as LogStatus);
      },
      (e) => setError(errorText(e)),
    );
  }, [api]);
  useEffect(load, [load]);

  const rows = useMemo(() => records.map(toRow), [records]);
  const view = useMemo(() => shownRows(rows, query), [rows, query]);

  const verify = async () => {
    setBusy(true);
    try {
      setNote(verifyText((await api.actionLog.verify()) as Parameters<typeof verifyText>[0]));
    } catch (e) {
      setNote(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const exportAll = async () => {
    try {
      const r = (await api.actionLog.exportAll()) as { saved: boolean; path?: string; count?: unknown };
      if (r.saved) setNote(`Выгружено записей: ${r.count} - ${r.path}`);
    } catch (e) {
      setNote(errorText(e));
    }
  };

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <DialogBox onCancel={onClose} className="modal huge" aria-label="Журнал действий" data-testid="action-log">
        <div className="modal-title">Журнал действий</div>
        {status &&
          statusLines(status).map((l, i) => (
            <div key={i} className={i === 0 && (status.writeFailed ?? 0) > 0 ? 'warn' : 'muted'} data-testid="al-status">
              {l}
            </div>
          ))}
        {error && <div className="error">{error}</div>}
        <div className="row">
          <input
            autoFocus
            className="grow"
            placeholder="Поиск: сервер, действие, команда, пользователь - можно несколько слов"
            value={query}
            data-testid="al-search"
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              // Escape clears the search; with nothing to clear it closes the dialog.
              if (e.key !== 'Escape' || !query) return;
              e.preventDefault();
              e.stopPropagation();
              setQuery('');
            }}
          />
          <span className="muted" data-testid="al-count">
            {view.count}
          </span>
          <button type="button" onClick={load}>
            Обновить
          </button>
          <button type="button" data-testid="al-verify" disabled={busy} onClick={() => void verify()}>
            Проверить целостность
          </button>
          <button type="button" data-testid="al-export" onClick={() => void exportAll()}>
            Выгрузить весь журнал
          </button>
        </div>
        {note && <div data-testid="al-note">{note}</div>}
        <div className="al-table-wrap">
          <table className="al-table">
            <thead>
              <tr>
                <th>Время</th>
                <th>Кто</th>
                <th>Сервер</th>
                <th>Действие</th>
                <th>Подробности</th>
              </tr>
            </thead>
            <tbody>
              {view.rows.map((r) => (
                <tr key={r.key} className={r.failed ? 'failed' : ''} data-testid="al-row" data-action={r.action}>
                  <td className="al-time" title={r.timeTip}>{r.time}</td>
                  <td className="al-who" title={r.machine}>{r.user}</td>
                  <td>{r.server}</td>
                  <td>{r.caption}</td>
                  <td title={detailCell(r).tip}>{detailCell(r).text}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {view.empty && <div className="muted">{view.empty}</div>}
          {view.note && <div className="muted" data-testid="al-cut">{view.note}</div>}
        </div>
        <div className="modal-actions">
          <button type="button" onClick={onClose}>
            Закрыть
          </button>
        </div>
      </DialogBox>
    </div>
  );
}
