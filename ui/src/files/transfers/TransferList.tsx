// The panel's transfers: the list kept from "sftp-transfer" events of this session, its
// buttons, and the uploads and downloads the panel starts (with the question before
// replacing names on the server).
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Api } from '../../bridge/api';
import { errorText } from '../../bridge/errors';
import {
  applyTransferEvent,
  clearFinished,
  conflictQuestion,
  isFinal,
  isRunning,
  localFolderOf,
  markTransfer,
  runningCount,
  transferName,
  transferStateText,
  TRANSFER_END_ICONS,
  uploadNames,
  type Transfer,
  type TransferEvent,
} from './transfer_rules';
import './transfers.css';
import { Icon } from '../../icons/Icon';

/** Uploads `paths` into `remoteDir`, asking first when names would be replaced. */
export async function uploadWithCheck(api: Api, sessionId: string, remoteDir: string, paths: string[], listed: string[]): Promise<void> {
  if (paths.length === 0) return;
  const names = uploadNames(paths);
  let conflicts: string[];
  try {
    conflicts = await api.transfers.nameConflicts(sessionId, remoteDir, names);
  } catch {
    conflicts = names.filter((n) => listed.includes(n));
  }
  const q = conflictQuestion(conflicts);
  if (q && !(await api.dialogs.ask(q, { title: 'Файл уже есть', kind: 'warning', okLabel: 'Заменить', cancelLabel: 'Отмена' }).catch(() => false))) return;
  await api.transfers.upload(sessionId, remoteDir, paths);
}

export interface TransfersModel {
  list: Transfer[];
  pause: (id: string) => void;
  resume: (id: string) => void;
  cancel: (id: string) => void;
  retry: (t: Transfer) => void;
  clear: () => void;
}

/** The session's transfers; `onEnded` hears every transfer that reached its end. */
export function useTransfers(api: Api, sessionId: string, onEnded: (t: Transfer) => void, onError: (text: string) => void): TransfersModel {
  const [list, setList] = useState<Transfer[]>([]);
  const ended = useRef(onEnded);
  ended.current = onEnded;
  useEffect(
    () =>
      api.listen<TransferEvent>('sftp-transfer', (ev) => {
        if (!ev || ev.sessionId !== sessionId) return;
        if (isFinal(ev.state)) ended.current(ev as Transfer);
        setList((l) => applyTransferEvent(l, ev, Date.now()));
      }),
    [api, sessionId],
  );
  const control = useCallback(
    (id: string, state: 'paused' | 'active' | 'canceled') => {
      setList((l) => markTransfer(l, id, state));
      const call = state === 'paused' ? api.transfers.pause(id) : state === 'active' ? api.transfers.resume(id) : api.transfers.cancel(id);
      void call.catch((e) => onError(errorText(e)));
    },
    [api, onError],
  );
  const retry = useCallback(
    (t: Transfer) => {
      setList((l) => l.filter((x) => x.id !== t.id));
      const run =
        t.direction === 'upload'
          ? api.transfers.upload(sessionId, t.remotePath.slice(0, Math.max(1, t.remotePath.lastIndexOf('/'))), [t.localPath])
          : api.transfers.downloadTo(sessionId, t.remotePath, localFolderOf(t.localPath));
      void run.catch((e) => onError(errorText(e)));
    },
    [api, sessionId, onError],
  );
  return {
    list,
    pause: (id) => control(id, 'paused'),
    resume: (id) => control(id, 'active'),
    cancel: (id) => control(id, 'canceled'),
    retry,
    clear: () => setList(clearFinished),
  };
}

export function TransferList({ model }: { model: TransfersModel }) {
  if (model.list.length === 0) return null;
  return (
    <div className="fm-transfers" data-testid="fm-transfers">
      <div className="fm-transfers-head">
        <span>Передачи ({runningCount(model.list)} активны)</span>
        <button type="button" className="tool-btn" data-testid="fm-transfers-clear" onClick={model.clear}>
          Очистить
        </button>
      </div>
      {model.list.map((t) => (
        <div key={t.id} className={`fm-transfer ${t.state}`} data-testid="fm-transfer" data-id={t.id} data-state={t.state} data-name={t.filename}>
          <span className="fm-transfer-dir"><Icon name={t.direction === 'upload' ? 'upload' : 'download'} /></span>
          <span className="fm-transfer-name" title={transferName(t)}>
            {transferName(t)}
          </span>
          {isRunning(t) && <progress max={t.size || 1} value={t.size ? t.transferred : 0} />}
          <span className="fm-transfer-state" data-testid="fm-transfer-state">
            {TRANSFER_END_ICONS[t.state] ? <Icon name={TRANSFER_END_ICONS[t.state]!} title={transferStateText(t)} /> : transferStateText(t)}
          </span>
          {t.state === 'active' && (
            <button type="button" className="tool-btn" title="Пауза" data-testid="fm-transfer-pause" onClick={() => model.pause(t.id)}>
              <Icon name="pause" />
            </button>
          )}
          {t.state === 'paused' && (
            <button type="button" className="tool-btn" title="Продолжить" data-testid="fm-transfer-resume" onClick={() => model.resume(t.id)}>
              <Icon name="start" />
            </button>
          )}
          {(t.state === 'error' || t.state === 'canceled') && t.localPath !== '' && (
            <button type="button" className="tool-btn" title="Повторить" data-testid="fm-transfer-retry" onClick={() => model.retry(t)}>
              <Icon name="restart" />
            </button>
          )}
          {isRunning(t) && (
            <button type="button" className="tool-btn" title="Отменить" data-testid="fm-transfer-cancel" onClick={() => model.cancel(t.id)}>
              <Icon name="close" />
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
