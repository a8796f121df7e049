// The files of a session being edited in a local program, as their watches report them.
import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { applyEditStatus, baseName, editSign, editStateText, type EditRow } from '../editor/rules';
import { failed } from '../app/notice';
import { Icon } from '../icons/Icon';

export function EditsList({ api, sessionId }: { api: Api; sessionId: string }) {
  const [rows, setRows] = useState<EditRow[]>([]);
  useEffect(
    () => api.sftp.onEditStatus<{ sessionId?: string; remotePath?: string; state?: string; error?: string | null }>((ev) => setRows((r) => applyEditStatus(r, sessionId, ev))),
    [api, sessionId],
  );
  if (!rows.length) return null;
  return (
    <div className="fm-edits" data-testid="fm-edits">
      {rows.map((r) => (
        <div key={r.remotePath} className="fm-edit" data-testid="fm-edit" data-path={r.remotePath} data-state={r.state}>
          <div className="fm-edit-row">
            <Icon name={editSign(r.state)} /> <span>{baseName(r.remotePath)}</span>{' '}
            <span className="muted" data-testid="fm-edit-state">
              {editStateText(r.state)}
            </span>{' '}
            <button type="button" className="tool-btn" title="Перестать следить" onClick={() => void api.sftp.editStop(sessionId, r.remotePath).catch(failed('Не удалось перестать следить за файлом'))}>
              <Icon name="close" />
            </button>
          </div>
          {r.error && <div className="fm-error">{r.error}</div>}
        </div>
      ))}
    </div>
  );
}
