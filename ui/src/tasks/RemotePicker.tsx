// "Выбрать файл на сервере": a folder browser of one server of the task, through a
// session of its own that lives as long as the browser. The rules are in picker.ts.

import { useEffect, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { DialogBox } from '../app/Modal';
import { RequestCounter, type Listing } from '../files/rules';
import { pickerEmpty, pickerRows, PickerSession, pickerStarts, type PickMode, type PickServer } from './picker';
import { Icon } from '../icons/Icon';

export function RemotePicker(p: { api: Api; server: PickServer; mode: PickMode; value: string; onPick: (path: string) => void; onClose: () => void }) {
  const { api } = p;
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState('');
  const [reading, setReading] = useState(false);
  const counter = useRef(new RequestCounter());

  const go = async (dirs: string[], id: string) => {
    const n = counter.current.next();
    setError('');
    setReading(true);
    let last: unknown = null;
    for (const dir of dirs) {
      try {
        const l = await api.sftp.list<Listing>(id, dir);
        if (!counter.current.isLatest(n)) return;
        setListing(l);
        setReading(false);
        return;
      } catch (e) {
        last = e;
      }
    }
    // A folder that cannot be read leaves the last listing in place under the error.
    if (!counter.current.isLatest(n)) return;
    setError(errorText(last));
    setReading(false);
  };

  useEffect(() => {
    const session = new PickerSession(
      () => api.session.openSsh({ serverId: p.server.id, cols: 80, rows: 24 }),
      (id) => api.session.close(id),
    );
    session.open().then(
      (id) => {
        if (id === null) return;
        setSessionId(id);
        void go(pickerStarts(p.value), id);
      },
      (e) => setError(errorText(e)),
    );
    return () => session.close();
  }, [api, p.server.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const rows = listing ? pickerRows(listing, p.mode) : [];
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && p.onClose()}>
      <DialogBox onCancel={p.onClose} className="modal" aria-label="Выбрать файл на сервере" data-testid="task-remote-picker">
        <div className="modal-title">Выбрать файл на сервере</div>
        <div className="muted" data-testid="task-remote-picker-where">
          {p.server.name}
          {listing ? `: ${listing.path}` : ''}
        </div>
        {error && <div className="error">{error}</div>}
        {!error && !sessionId && <div className="muted">Подключаюсь к {p.server.name}…</div>}
        {reading && <div className="muted">Читаю каталог…</div>}
        {listing && !reading && (
          <div className="task-picker-rows">
            {rows.map((r) => (
              <button
                type="button"
                key={r.name}
                className="task-picker-row"
                data-testid="task-remote-picker-entry"
                data-name={r.name}
                disabled={r.action === 'none'}
                onClick={() => {
                  if (r.action === 'open' && sessionId) void go([r.path], sessionId);
                  else if (r.action === 'pick') p.onPick(r.path);
                }}
              >
                {r.folder ? <><Icon name="folder" /> {r.name}</> : r.name}
              </button>
            ))}
            {pickerEmpty(listing) && <div className="muted">Каталог пуст</div>}
          </div>
        )}
        <div className="modal-buttons">
          <button type="button" data-testid="task-remote-picker-here" disabled={!listing || reading} onClick={() => listing && p.onPick(listing.path)}>
            Выбрать эту папку
          </button>
          <button type="button" onClick={p.onClose}>
            Отмена
          </button>
        </div>
      </DialogBox>
    </div>
  );
}
