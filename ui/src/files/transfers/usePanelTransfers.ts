// What the file panel does with transfers: the upload buttons, "Скачать", the local
// pane's "Загрузить на сервер", drops from the desktop ("window:drag-drop" of this
// window), and the refresh of the affected listing when a transfer ends.
import { useCallback, useEffect, useRef } from 'react';
import type { Api } from '../../bridge/api';
import { errorText } from '../../bridge/errors';
import { joinPath, type FileEntry } from '../rules';
import { uploadWithCheck, useTransfers, type TransfersModel } from './TransferList';
import { chosenPaths, droppedUploads, localFolderOf, type Transfer } from './transfer_rules';

export interface PanelTransferProps {
  api: Api;
  sessionId: string;
  remotePath: string;
  remoteNames: string[];
  localPath: string | null;
  refreshRemote: () => void;
  refreshLocal: () => void;
  setError: (text: string) => void;
}

export interface PanelTransfers {
  model: TransfersModel;
  uploadFiles: () => void;
  uploadFolder: () => void;
  uploadPaths: (paths: string[]) => void;
  download: (entries: FileEntry[]) => void;
  downloadInto: (entries: FileEntry[], localDir: string) => void;
}

/** The list under the point of a drop: the remote one, the local one, or none. */
function dropSide(x: number, y: number): 'remote' | 'local' | null {
  const el = globalThis.document?.elementFromPoint?.(x, y) as HTMLElement | null | undefined;
  if (el?.closest('[data-testid="fm-local-list"]')) return 'local';
  if (el?.closest('[data-testid="file-panel"]')) return 'remote';
  return null;
}

export function usePanelTransfers(p: PanelTransferProps): PanelTransfers {
  const cur = useRef(p);
  cur.current = p;
  const report = useCallback((text: string) => cur.current.setError(text), []);
  const onEnded = useCallback((t: Transfer) => {
    const c = cur.current;
    if (t.localPath.replace(/\\/g, '/').split('/').includes('vornik-dnd')) return;
    if (t.direction === 'upload' && t.state !== 'canceled') c.refreshRemote();
    else if (c.localPath && localFolderOf(t.localPath).startsWith(c.localPath)) c.refreshLocal();
  }, []);
  const model = useTransfers(p.api, p.sessionId, onEnded, report);

  const uploadPaths = useCallback((paths: string[]) => {
    const c = cur.current;
    void uploadWithCheck(c.api, c.sessionId, c.remotePath, paths, c.remoteNames).catch((e) => report(errorText(e)));
  }, [report]);
  const pick = useCallback(
    async (directory: boolean) => {
      const c = cur.current;
      const title = directory ? 'Загрузить папку (рекурсивно)' : 'Загрузить файлы на сервер';
      const answer = await c.api.dialogs.open({ title, multiple: !directory, directory }).catch((e) => (report(errorText(e)), null));
      uploadPaths(chosenPaths(answer));
    },
    [uploadPaths, report],
  );
  const downloadInto = useCallback((entries: FileEntry[], localDir: string) => {
    const c = cur.current;
    for (const e of entries)
      void c.api.transfers.downloadTo(c.sessionId, joinPath(c.remotePath, e.name), localDir).catch((err) => report(errorText(err)));
  }, [report]);
  const download = useCallback(
    (entries: FileEntry[]) => {
      void (async () => {
        if (entries.length === 0) return;
        const dir = chosenPaths(await cur.current.api.dialogs.open({ title: 'Куда сохранить', directory: true }).catch((e) => (report(errorText(e)), null)))[0];
        if (dir) downloadInto(entries, dir);
      })();
    },
    [downloadInto, report],
  );

  useEffect(
    () =>
      p.api.listen<{ label?: string; paths?: unknown; x?: number; y?: number }>('window:drag-drop', (ev) => {
        const c = cur.current;
        if (!ev || (ev.label !== undefined && ev.label !== c.api.label)) return;
        const paths = droppedUploads(chosenPaths(ev.paths));
        if (paths.length === 0) return;
        const side = dropSide(Number(ev.x ?? 0), Number(ev.y ?? 0));
        if (side === 'remote') uploadPaths(paths);
        else if (side === 'local' && c.localPath) {
          const to = c.localPath;
          void c.api.invoke('localfs_copy_into', { paths, destDir: to }).then(() => cur.current.refreshLocal(), (e) => report(errorText(e)));
        }
      }),
    [p.api, uploadPaths, report],
  );

  return { model, uploadFiles: () => void pick(false), uploadFolder: () => void pick(true), uploadPaths, download, downloadInto };
}
