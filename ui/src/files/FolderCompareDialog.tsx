// "Сравнение папок": the local pane's folder against the server's, and the upload of
// what changed. The upload itself is handed to `startUpload` (one call per server
// folder); without it the dialog compares only.
import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import * as S from './sync_plan';
import { Icon } from '../icons/Icon';

export interface FolderCompareProps {
  api: Api;
  sessionId: string;
  localDir: string;
  remoteDir: string;
  onClose: () => void;
  startUpload?: (remoteDir: string, paths: string[]) => Promise<unknown>;
  /** Told what went wrong with the upload once the dialog has closed (the upload runs on after it). */
  onUploadFailed?: (text: string) => void;
}

export function FolderCompareDialog({ api, sessionId, localDir, remoteDir, onClose, startUpload, onUploadFailed }: FolderCompareProps) {
  const [plan, setPlan] = useState<S.SyncPlan | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [showSame, setShowSame] = useState(false);
  const [choice, setChoice] = useState<S.UploadChoice>({ remoteNewer: false, unsure: false });
  const [busy, setBusy] = useState(false);
  const compare = () => api.invoke<S.SyncPlan>('sftp_compare', { sessionId, localDir, remoteDir });
  const refresh = async () => {
    setError('');
    setNote('');
    try {
      setPlan(await compare());
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => {
    void refresh();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const picked = plan ? S.toUpload(plan, choice) : [];
  const upload = async () => {
    if (!plan || !startUpload || !picked.length) return;
    if (!(await api.dialogs.confirm(`Залить ${picked.length} файлов в ${plan.remoteRoot}?`).catch(() => false))) return;
    setBusy(true);
    try {
      const fresh = await compare();
      const moved = S.changedSince(picked, fresh);
      if (moved.length) {
        setPlan(fresh);
        setNote(S.changedNote(moved));
        return;
      }
      // A folder that cannot be made stops the upload here, with its text, before any file goes.
      for (const dir of S.foldersToCreate(fresh, picked)) {
        try {
          await api.sftp.mkdir(sessionId, dir);
        } catch (e) {
          setError(`Не удалось создать папку ${dir}: ${errorText(e)}`);
          return;
        }
      }
      const report = onUploadFailed ?? setError;
      for (const b of S.uploadBatches(fresh, picked))
        void startUpload(b.remoteDir, b.paths).then(
          (r) => {
            const n = Number((r as { failed?: unknown } | null)?.failed ?? 0);
            if (n > 0) report(`Не залито файлов в ${b.remoteDir}: ${n} из ${b.paths.length}`);
          },
          (e) => report(`Не удалось залить файлы в ${b.remoteDir}: ${errorText(e)}`),
        );
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const shown = plan ? S.shownRows(plan, showSame) : { rows: [], note: null };
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal fm-compare" role="dialog" aria-label="Сравнение папок" data-testid="fm-compare">
        <div className="modal-title">Сравнение папок</div>
        <div className="muted">
          {localDir} <Icon name="dual" /> {plan?.remoteRoot ?? remoteDir}
        </div>
        {error && <div className="fm-error">{error}</div>}
        {note && <div className="fm-error">{note}</div>}
        {plan && !plan.timeKnown && <div className="muted">{S.SCP_NOTE}</div>}
        {plan && (
          <>
            {shown.rows.length === 0 ? (
              <div data-testid="fm-compare-nothing">{S.NOTHING_TEXT}</div>
            ) : (
              <div className="fm-compare-rows" data-testid="fm-compare-rows" style={{ maxHeight: "50vh", overflow: "auto" }}>
                {shown.rows.map((i) => (
                  <div key={i.rel} className="fm-compare-row" data-testid="fm-compare-row" data-kind={i.kind} data-rel={i.rel}>
                    <span className="fm-compare-kind">{S.KIND_LABELS[i.kind]}</span> <span>{i.rel}</span>{' '}
                    <span className="muted">{S.sizesText(i)}</span>
                  </div>
                ))}
              </div>
            )}
            {shown.note && <div className="muted">{shown.note}</div>}
            {plan.refused.length > 0 && (
              <details>
                <summary>Не сравнивались: {plan.refused.length}</summary>
                {plan.refused.map((r, n) => (
                  <div key={n}>
                    {r.rel} - {r.why}
                  </div>
                ))}
              </details>
            )}
            <label>
              <input type="checkbox" checked={showSame} onChange={(e) => setShowSame(e.target.checked)} /> Показывать совпадающие
            </label>
            {startUpload && (
              <>
                <label>
                  <input type="checkbox" checked={choice.remoteNewer} onChange={(e) => setChoice({ ...choice, remoteNewer: e.target.checked })} /> Заливать и те,
                  что на сервере новее ({S.countOf(plan, 'remoteNewer')}) - правка на сервере будет затёрта
                </label>
                <label>
                  <input type="checkbox" checked={choice.unsure} onChange={(e) => setChoice({ ...choice, unsure: e.target.checked })} /> Заливать и те, что не
                  определить ({S.countOf(plan, 'unsure')}) - размер тот же, различие не проверить
                </label>
                <div className="muted">{S.NOT_DELETED_TEXT}</div>
              </>
            )}
          </>
        )}
        <div className="modal-buttons">
          <button type="button" onClick={onClose}>
            Закрыть
          </button>
          <button type="button" data-testid="fm-compare-again" onClick={() => void refresh()}>
            Сравнить заново
          </button>
          {startUpload && (
            <button type="button" className="primary" data-testid="fm-compare-upload" disabled={busy || !picked.length} onClick={() => void upload()}>
              {busy ? 'Запускаю…' : `Залить ${picked.length}`}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
