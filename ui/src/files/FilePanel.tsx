// The file manager panel: the remote folder of a session (and in dual-pane mode a local
// folder beside it). The rules live in rules.ts; this only paints and calls the bridge.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { editorKind, isImageName } from '../editor/rules';
import { EditsList } from './EditsList';
import { FolderCompareDialog } from './FolderCompareDialog';
import { dragOutMoved, dragOutPaths, dragOutPress } from './transfers/transfer_rules';
import type { SettingsStore } from '../settings/store';
import {
  RequestCounter,
  clickSelect,
  colWidths,
  dateText,
  deleteQuestion,
  folderLike,
  joinPath,
  menuLabel,
  nextSort,
  openAction,
  parentPath,
  columnTemplate,
  columnsMinWidth,
  parseOctalMode,
  pathCrumbs,
  permText,
  propertyRows,
  renameTarget,
  shownEntries,
  shownName,
  sizeText,
  UNREADABLE_TEXT,
  typeText,
  type FileEntry,
  type Listing,
  type Selection,
  type SortCol,
  type SortState,
} from './rules';

import { TransferList } from './transfers/TransferList';
import { usePanelTransfers } from './transfers/usePanelTransfers';
import './files.css';
import { Icon } from '../icons/Icon';
import { REMOTE_FILE_SAVED } from '../windows/framework';

const ZOOM_KEY = 'vornik.sftp.zoom';
const COLUMNS: { key: SortCol; label: string }[] = [
  { key: 'name', label: 'Имя' },
  { key: 'ext', label: 'Тип' },
  { key: 'mode', label: 'Права' },
  { key: 'size', label: 'Размер' },
  { key: 'mtime', label: 'Дата изменения' },
];

function readZoom(): number {
  const v = Number(globalThis.localStorage?.getItem(ZOOM_KEY));
  return Number.isFinite(v) && v >= 0.5 && v <= 2 ? v : 1;
}

interface ListProps {
  testId: string;
  entries: FileEntry[];
  remote: boolean;
  sort: SortState;
  onSort: (col: SortCol) => void;
  colOn: Record<string, unknown>;
  widths: ReturnType<typeof colWidths>;
  sel: Selection;
  onClick: (name: string, e: MouseEvent) => void;
  onOpen: (e: FileEntry) => void;
  onContext: (e: MouseEvent, name: string | null) => void;
  onKey: (e: KeyboardEvent) => void;
  /** A right click on the header (the column menu). */
  onHeaderMenu: (e: MouseEvent) => void;
  /** A column's new width after its left edge was dragged. */
  onResize: (col: Exclude<SortCol, 'name'>, width: number) => void;
  renaming?: { name: string; text: string } | null;
  setRenameText?: (t: string) => void;
  finishRename?: (apply: boolean) => void;
  /** A press on an entry moved far enough to drag it out of the window. */
  onDragOut?: (name: string) => void;
}

/** Follows a press on an entry until it moves far enough (a drag-out) or is let go. */
function trackDragOut(e: MouseEvent, name: string, renaming: boolean, onDragOut: (name: string) => void) {
  if (!dragOutPress(e, renaming)) return;
  const from = { x: e.clientX, y: e.clientY };
  const stop = () => {
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', stop);
  };
  const move = (ev: globalThis.MouseEvent) => {
    if (!dragOutMoved(from, { x: ev.clientX, y: ev.clientY })) return;
    stop();
    onDragOut(name);
  };
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', stop);
}

function EntryList(p: ListProps) {
  const cols = COLUMNS.filter((c) => c.key === 'name' || (p.colOn[c.key] !== false && (p.remote || c.key !== 'mode')));
  const template = columnTemplate(cols.map((c) => c.key), p.widths);
  // Rows as wide as their columns' least widths: a narrow panel scrolls sideways, every row alike.
  const minWidth = columnsMinWidth(cols.map((c) => c.key));
  const cell = (e: FileEntry, key: SortCol): ReactNode => {
    switch (key) {
      case 'ext':
        return typeText(e);
      case 'mode':
        return permText(e.mode);
      case 'size':
        return folderLike(e) ? '' : sizeText(e.size);
      case 'mtime':
        return dateText(e.mtime);
      default:
        return null;
    }
  };
  const selected = new Set(p.sel.selected);
  return (
    <div className="fm-list" tabIndex={0} data-captures-keys data-testid={p.testId} onKeyDown={p.onKey} onContextMenu={(e) => p.onContext(e, null)}>
      <div
        className="fm-row fm-head"
        style={{ gridTemplateColumns: template, minWidth }}
        onContextMenu={(e) => {
          e.preventDefault();
          e.stopPropagation();
          p.onHeaderMenu(e);
        }}
      >
        {cols.map((c) => (
          <span key={c.key} className="fm-head-cell">
            {c.key !== 'name' && (
              <span
                className="fm-grip"
                onMouseDown={(e) => {
                  // The name column takes what is left, so a column grows to the left.
                  e.preventDefault();
                  e.stopPropagation();
                  const key = c.key as Exclude<SortCol, 'name'>;
                  const startX = e.clientX;
                  const startW = p.widths[key];
                  const move = (ev: globalThis.MouseEvent) => p.onResize(key, startW - (ev.clientX - startX));
                  const up = () => {
                    window.removeEventListener('mousemove', move);
                    window.removeEventListener('mouseup', up);
                  };
                  window.addEventListener('mousemove', move);
                  window.addEventListener('mouseup', up);
                }}
              />
            )}
            <button type="button" className="fm-cell" data-testid={`${p.testId}-col-${c.key}`} onClick={() => p.onSort(c.key)}>
              {c.label}
              {p.sort.col === c.key ? <Icon name={p.sort.dir === 'asc' ? 'sort-asc' : 'sort-desc'} /> : ''}
            </button>
          </span>
        ))}
      </div>
      {p.entries.map((e) => (
        <div
          key={e.name}
          className={selected.has(e.name) ? 'fm-row fm-entry selected' : 'fm-row fm-entry'}
          style={{ gridTemplateColumns: template, minWidth }}
          data-testid={`${p.testId}-entry`}
          data-name={e.name}
          data-type={e.type}
          onClick={(ev) => p.onClick(e.name, ev)}
          onDoubleClick={() => p.onOpen(e)}
          onMouseDown={p.onDragOut ? (ev) => trackDragOut(ev, e.name, !!p.renaming, p.onDragOut!) : undefined}
          onContextMenu={(ev) => {
            ev.stopPropagation();
            p.onContext(ev, e.name);
          }}
        >
          {cols.map((c) =>
            c.key === 'name' ? (
              <span
                key="name"
                className={e.unreadable ? 'fm-cell fm-name fm-unreadable' : 'fm-cell fm-name'}
                title={e.unreadable ? `${shownName(e)} - ${UNREADABLE_TEXT}` : e.target ? `${e.name} → ${e.target}` : e.name}
              >
                <span className="fm-icon"><Icon name={folderLike(e) ? 'folder' : e.type === 'link' ? 'link-entry' : 'file'} /></span>
                {p.renaming && p.renaming.name === e.name ? (
                  <input
                    autoFocus
                    className="fm-rename"
                    data-testid="fm-rename-input"
                    value={p.renaming.text}
                    onClick={(ev) => ev.stopPropagation()}
                    onChange={(ev) => p.setRenameText?.(ev.target.value)}
                    onKeyDown={(ev) => {
                      ev.stopPropagation();
                      if (ev.key === 'Enter') p.finishRename?.(true);
                      if (ev.key === 'Escape') p.finishRename?.(false);
                    }}
                    onBlur={() => p.finishRename?.(true)}
                  />
                ) : (
                  shownName(e)
                )}
              </span>
            ) : (
              <span key={c.key} className="fm-cell">
                {cell(e, c.key)}
              </span>
            ),
          )}
        </div>
      ))}
    </div>
  );
}

function Dialog({ title, children, onClose, testId }: { title: string; children: ReactNode; onClose: () => void; testId: string }) {
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal" role="dialog" aria-label={title} data-testid={testId}>
        <div className="modal-title">{title}</div>
        {children}
      </div>
    </div>
  );
}

interface Menu {
  x: number;
  y: number;
  side: 'remote' | 'local' | 'columns';
  remote?: boolean;
}

export interface FilePanelProps {
  api: Api;
  sessionId: string;
  settings: SettingsStore;
  width?: number;
  detached?: boolean;
  onClose?: () => void;
  onDetach?: () => void;
  onReattach?: () => void;
  /** Opens a remote text or image file in an editor tab; absent where there are no tabs. */
  onOpenEditor?: (remotePath: string) => void;
}

export function FilePanel({ api, sessionId, settings, width, detached, onClose, onDetach, onReattach, onOpenEditor }: FilePanelProps) {
  const st = settings.value;
  const [, bump] = useState(0);
  useEffect(() => settings.subscribe(() => bump((n) => n + 1)), [settings]);
  const showHidden = st.sftpShowHidden === true;
  const sort: SortState = {
    col: (['name', 'ext', 'mode', 'size', 'mtime'].includes(String(st.sftpSortCol)) ? st.sftpSortCol : 'name') as SortCol,
    dir: st.sftpSortDir === 'desc' ? 'desc' : 'asc',
  };
  const colOn = (st.sftpColOn && typeof st.sftpColOn === 'object' ? st.sftpColOn : {}) as Record<string, unknown>;
  const widths = colWidths(st.sftpColWidths);

  const counter = useRef(new RequestCounter());
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [sel, setSel] = useState<Selection>({ selected: [], anchor: null });
  const [renaming, setRenaming] = useState<{ name: string; text: string } | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [props, setProps] = useState<{ entries: FileEntry[]; dir: string; remote: boolean } | null>(null);
  const [modeText, setModeText] = useState('');
  const [askFolder, setAskFolder] = useState<string | null>(null);
  const [comparing, setComparing] = useState(false);
  const [zoom, setZoom] = useState(readZoom);
  const [dual, setDual] = useState(false);
  const [local, setLocal] = useState<Listing | null>(null);
  const [localSel, setLocalSel] = useState<Selection>({ selected: [], anchor: null });
  const [localError, setLocalError] = useState<string | null>(null);
  const localCounter = useRef(new RequestCounter());

  const navigate = useCallback(
    async (path: string, silent = false) => {
      const id = counter.current.next();
      if (!silent) {
        setSel({ selected: [], anchor: null });
        setRenaming(null);
        setMenu(null);
      }
      try {
        const l = await api.sftp.list<Listing>(sessionId, path);
        if (!counter.current.isLatest(id)) return;
        setListing(l);
        setError(null);
      } catch (e) {
        if (counter.current.isLatest(id)) setError(errorText(e));
      }
    },
    [api, sessionId],
  );
  useEffect(() => {
    void navigate('.');
  }, [navigate]);

  const navigateLocal = useCallback(
    async (path: string | null) => {
      const id = localCounter.current.next();
      setLocalSel({ selected: [], anchor: null });
      try {
        const p = path ?? (await api.localfs.home());
        const l = (await api.localfs.list(p)) as Listing;
        if (!localCounter.current.isLatest(id)) return;
        setLocal(l);
        setLocalError(null);
      } catch (e) {
        if (localCounter.current.isLatest(id)) setLocalError(errorText(e));
      }
    },
    [api],
  );
  useEffect(() => {
    if (dual && !local) void navigateLocal(null);
  }, [dual, local, navigateLocal]);

  const path = listing?.path ?? '';
  const shown = useMemo(() => shownEntries(listing?.entries ?? [], { showHidden, filter, sort }), [listing, showHidden, filter, sort.col, sort.dir]); // eslint-disable-line react-hooks/exhaustive-deps
  const localShown = useMemo(() => shownEntries(local?.entries ?? [], { showHidden, filter: '', sort }), [local, showHidden, sort.col, sort.dir]); // eslint-disable-line react-hooks/exhaustive-deps
  // An entry whose name could not be read exactly is shown but never acted on: no command
  // gets its name, so nothing can reach a file of a near name.
  const unreadable = useMemo(() => new Set((listing?.entries ?? []).filter((e) => e.unreadable).map((e) => e.name)), [listing]);
  const selectedEntries = shown.filter((e) => sel.selected.includes(e.name) && !e.unreadable);

  const refresh = () => void navigate(path || '.', true);
  // A file saved in an editor tab changes its size and time here too.
  useEffect(
    () =>
      api.listen(REMOTE_FILE_SAVED, (p) => {
        const saved = (p ?? {}) as { sessionId?: unknown; remotePath?: unknown };
        if (saved.sessionId === sessionId && typeof saved.remotePath === 'string' && path && parentPath(saved.remotePath) === path) void navigate(path, true);
      }),
    [api, sessionId, path, navigate],
  );
  const xfer = usePanelTransfers({
    api,
    sessionId,
    remotePath: path,
    remoteNames: (listing?.entries ?? []).map((e) => e.name),
    localPath: dual ? (local?.path ?? null) : null,
    refreshRemote: refresh,
    refreshLocal: () => {
      if (local) void navigateLocal(local.path);
    },
    setError,
  });
  const changeSort = (col: SortCol) => {
    const n = nextSort(sort, col);
    settings.change({ sftpSortCol: n.col, sftpSortDir: n.dir });
  };
  const open = (e: FileEntry) => {
    const a = openAction(e);
    if (a.kind === 'broken') void api.dialogs.message(a.text, { title: 'Vornik' }).catch(() => {});
    else if (a.kind === 'enter') void navigate(joinPath(path, e.name));
    else if (onOpenEditor && editorKind(e.name)) onOpenEditor(joinPath(path, e.name));
  };
  const editExternally = (list: FileEntry[]) => {
    setMenu(null);
    for (const e of list) void api.sftp.edit(sessionId, joinPath(path, e.name)).catch((err) => setError(errorText(err)));
  };
  const startRename = () => {
    if (selectedEntries.length !== 1) return;
    setRenaming({ name: selectedEntries[0]!.name, text: selectedEntries[0]!.name });
    setMenu(null);
  };
  const finishRename = async (apply: boolean) => {
    const r = renaming;
    setRenaming(null);
    if (!r || !apply) return;
    const entry = shown.find((e) => e.name === r.name);
    const to = entry ? renameTarget(path, entry, r.text) : null;
    if (!to) return;
    try {
      await api.sftp.rename(sessionId, joinPath(path, r.name), to);
    } catch (e) {
      setError(errorText(e));
    }
    void navigate(path, true);
  };
  const remove = async () => {
    setMenu(null);
    const list = selectedEntries;
    if (list.length === 0) return;
    if (!(await api.dialogs.confirm(deleteQuestion(list)).catch(() => false))) return;
    for (const e of list) {
      try {
        // Only a real folder is removed as a tree: a link to one goes as a link.
        await api.sftp.remove(sessionId, joinPath(path, e.name), e.type === 'dir');
      } catch (err) {
        setError(errorText(err));
        break;
      }
    }
    void navigate(path, true);
  };
  const makeFolder = async () => {
    const name = (askFolder ?? '').trim();
    setAskFolder(null);
    if (!name) return;
    try {
      await api.sftp.mkdir(sessionId, joinPath(path, name));
    } catch (e) {
      setError(errorText(e));
    }
    void navigate(path, true);
  };
  const applyMode = async () => {
    const m = parseOctalMode(modeText);
    const p = props;
    if (m === null || !p || p.entries.length !== 1) return;
    setProps(null);
    try {
      await api.sftp.chmod(sessionId, joinPath(p.dir, p.entries[0]!.name), m);
    } catch (e) {
      setError(errorText(e));
    }
    void navigate(path, true);
  };
  const showProps = (remote: boolean) => {
    setMenu(null);
    const entries = remote ? selectedEntries : localShown.filter((e) => localSel.selected.includes(e.name));
    if (entries.length === 0) return;
    setProps({ entries, dir: remote ? path : (local?.path ?? ''), remote });
    setModeText(((entries[0]!.mode ?? 0) & 0o7777).toString(8).padStart(3, '0'));
  };

  const onKey = (e: KeyboardEvent) => {
    if (renaming) return;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a') {
      e.preventDefault();
      setSel({ selected: shown.map((x) => x.name), anchor: sel.anchor });
    } else if (e.key === 'Escape') {
      setSel({ selected: [], anchor: null });
      setMenu(null);
    } else if (e.key === 'Delete') {
      void remove();
    } else if (e.key === 'F2') {
      e.preventDefault();
      startRename();
    } else if (e.key === 'Enter') {
      if (selectedEntries.length === 1) open(selectedEntries[0]!);
    }
  };
  const onLocalKey = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a') {
      e.preventDefault();
      setLocalSel({ selected: localShown.map((x) => x.name), anchor: localSel.anchor });
    } else if (e.key === 'Escape') {
      setLocalSel({ selected: [], anchor: null });
      setMenu(null);
    }
  };

  const resize = (col: Exclude<SortCol, 'name'>, w: number) => settings.change({ sftpColWidths: { ...widths, [col]: colWidths({ ...widths, [col]: w })[col] } });
  const toggleColumn = (col: SortCol) => settings.change({ sftpColOn: { name: true, ...colOn, [col]: colOn[col] === false } });
  const n = selectedEntries.length;
  const style = { width: detached ? undefined : (width ?? 380), fontSize: `${Math.round(zoom * 100)}%` };
  return (
    <aside
      className={detached ? 'fm-panel detached' : 'fm-panel'}
      style={style}
      data-testid="file-panel"
      data-backend={listing?.backend ?? ''}
      onWheel={(e) => {
        if (!e.ctrlKey) return;
        const z = Math.min(2, Math.max(0.5, Math.round((zoom + (e.deltaY < 0 ? 0.1 : -0.1)) * 10) / 10));
        setZoom(z);
        globalThis.localStorage?.setItem(ZOOM_KEY, String(z));
      }}
      onClick={() => menu && setMenu(null)}
    >
      <div className="fm-header">
        <span className="fm-title">Файлы</span>
        {listing?.backend === 'scp' && (
          <span className="badge" data-testid="fm-scp-badge" title="Сервер без SFTP: файлы идут через SCP и команды оболочки">
            SCP
          </span>
        )}
        <span className="fm-spacer" />
        <button
          type="button"
          className="tool-btn"
          title="Масштаб (Ctrl+колесо), нажмите для сброса"
          data-testid="fm-zoom"
          onClick={() => {
            setZoom(1);
            globalThis.localStorage?.removeItem(ZOOM_KEY);
          }}
        >
          {Math.round(zoom * 100)}%
        </button>
        <button type="button" className={dual ? 'tool-btn on' : 'tool-btn'} title="Двухпанельный режим (локальная ФС + сервер)" data-testid="fm-dual" onClick={() => setDual((v) => !v)}>
          <Icon name="dual" />
        </button>
        {onDetach && (
          <button type="button" className="tool-btn" title="Открепить в отдельное окно" data-testid="fm-detach" onClick={onDetach}>
            <Icon name="detach" />
          </button>
        )}
        {onReattach && (
          <button type="button" className="tool-btn" title="Вернуть в главное окно" data-testid="fm-reattach" onClick={onReattach}>
            <Icon name="reattach" />
          </button>
        )}
        {onClose && (
          <button type="button" className="tool-btn" title="Закрыть" data-testid="fm-close" onClick={onClose}>
            <Icon name="close" />
          </button>
        )}
      </div>
      <div className="fm-toolbar">
        <button type="button" className="tool-btn" title="Вверх" data-testid="fm-up" onClick={() => void navigate(parentPath(path || '/'))}>
          <Icon name="up" />
        </button>
        <button type="button" className="tool-btn" title="Домой" data-testid="fm-home" onClick={() => void navigate('.')}>
          <Icon name="home" />
        </button>
        <button type="button" className="tool-btn" title="Обновить" data-testid="fm-refresh" onClick={refresh}>
          <Icon name="refresh" />
        </button>
        {dual && local && (
          <button type="button" className="tool-btn" title="Сравнить эту папку с папкой на сервере и залить изменённое" data-testid="fm-compare-open" onClick={() => setComparing(true)}>
            Сравнить с сервером
          </button>
        )}
        <button type="button" className="tool-btn" data-testid="fm-mkdir" onClick={() => setAskFolder('')}>
          <Icon name="add" /> Папка
        </button>
        <button type="button" className="tool-btn" title="Загрузить файлы на сервер" data-testid="fm-upload-files" onClick={xfer.uploadFiles}>
          <Icon name="upload" /> Файлы
        </button>
        <button type="button" className="tool-btn" title="Загрузить папку (рекурсивно)" data-testid="fm-upload-folder" onClick={xfer.uploadFolder}>
          <Icon name="upload" /> Папка
        </button>
        <button
          type="button"
          className={showHidden ? 'tool-btn on' : 'tool-btn'}
          title={showHidden ? 'Скрыть файлы с точкой' : 'Показать скрытые файлы'}
          data-testid="fm-hidden"
          onClick={() => settings.change({ sftpShowHidden: !showHidden })}
        >
          .*
        </button>
        <input className="fm-filter" placeholder="Фильтр…" data-testid="fm-filter" data-captures-keys value={filter} onChange={(e) => setFilter(e.target.value)} />
      </div>
      <div className="fm-path" data-testid="fm-path" data-path={path}>
        {pathCrumbs(path || '/').map((c) => (
          <button key={c.path} type="button" className="fm-crumb" onClick={() => void navigate(c.path)}>
            {c.label}
          </button>
        ))}
      </div>
      {error && (
        <div className="fm-error" data-testid="fm-error" onClick={() => setError(null)}>
          {error}
        </div>
      )}
      <div className={dual ? 'fm-panes dual' : 'fm-panes'}>
        {dual && (
          <div className="fm-pane" data-testid="fm-local">
            <div className="fm-path" data-testid="fm-local-path" data-path={local?.path ?? ''}>
              <button type="button" className="tool-btn" title="Вверх" onClick={() => local && void api.localfs.parent(local.path).then((p) => navigateLocal(p), (e) => setError(errorText(e)))}>
                <Icon name="up" />
              </button>
              <span className="fm-local-label">{local?.path ?? ''}</span>
            </div>
            {localError && (
              <div className="fm-error" onClick={() => setLocalError(null)}>
                {localError}
              </div>
            )}
            <EntryList
              testId="fm-local-list"
              entries={localShown}
              remote={false}
              sort={sort}
              onSort={changeSort}
              colOn={colOn}
              widths={widths}
              sel={localSel}
              onClick={(name, e) => setLocalSel((s) => clickSelect(s, name, localShown.map((x) => x.name), { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey }))}
              onOpen={(e) => folderLike(e) && local && void navigateLocal(joinPath(local.path, e.name))}
              onContext={(e, name) => {
                e.preventDefault();
                if (name && !localSel.selected.includes(name)) setLocalSel({ selected: [name], anchor: name });
                setMenu({ x: e.clientX, y: e.clientY, side: 'local' });
              }}
              onKey={onLocalKey}
              onHeaderMenu={(e) => setMenu({ x: e.clientX, y: e.clientY, side: 'columns', remote: false })}
              onResize={resize}
            />
          </div>
        )}
        <div className="fm-pane">
          <EntryList
            testId="fm-remote-list"
            entries={shown}
            remote
            sort={sort}
            onSort={changeSort}
            colOn={colOn}
            widths={widths}
            sel={sel}
            onClick={(name, e) => setSel((s) => clickSelect(s, name, shown.map((x) => x.name), { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey }))}
            onOpen={open}
            onDragOut={(name) => {
              if (unreadable.has(name)) return;
              const names = sel.selected.filter((n) => !unreadable.has(n));
              void api.transfers.startOsDrag(sessionId, dragOutPaths(path, names, name)).catch((e) => setError(errorText(e)));
            }}
            onContext={(e, name) => {
              e.preventDefault();
              if (name && !sel.selected.includes(name)) setSel({ selected: [name], anchor: name });
              setMenu({ x: e.clientX, y: e.clientY, side: 'remote' });
            }}
            onKey={onKey}
            onHeaderMenu={(e) => setMenu({ x: e.clientX, y: e.clientY, side: 'columns', remote: true })}
            onResize={resize}
            renaming={renaming}
            setRenameText={(t) => setRenaming((r) => (r ? { ...r, text: t } : r))}
            finishRename={(apply) => void finishRename(apply)}
          />
        </div>
      </div>
      {menu && menu.side === 'remote' && n > 0 && (
        <div className="fm-menu" style={{ left: menu.x, top: menu.y }} data-testid="fm-menu" onClick={(e) => e.stopPropagation()}>
          {n === 1 && (folderLike(selectedEntries[0]!) || selectedEntries[0]!.linkType === 'broken') && (
            <button type="button" onClick={() => { setMenu(null); open(selectedEntries[0]!); }}>
              Открыть
            </button>
          )}
          {onOpenEditor && selectedEntries.some((e) => !folderLike(e) && editorKind(e.name)) && (
            <button type="button" data-testid="fm-menu-editor" onClick={() => { setMenu(null); for (const e of selectedEntries) if (!folderLike(e) && editorKind(e.name)) onOpenEditor(joinPath(path, e.name)); }}>
              {menuLabel('Открыть во встроенном редакторе', 'Во встроенном редакторе', n)}
            </button>
          )}
          {selectedEntries.some((e) => !folderLike(e) && !isImageName(e.name)) && (
            <button type="button" data-testid="fm-menu-external" onClick={() => editExternally(selectedEntries.filter((e) => !folderLike(e) && !isImageName(e.name)))}>
              {menuLabel('Открыть во внешнем редакторе', 'Во внешнем редакторе', n)}
            </button>
          )}
          {n === 1 && (
            <button type="button" data-testid="fm-menu-rename" onClick={startRename}>
              Переименовать
            </button>
          )}
          <button type="button" data-testid="fm-menu-download" onClick={() => { setMenu(null); xfer.download(selectedEntries); }}>
            {menuLabel('Скачать', 'Скачать', n)}
          </button>
          {dual && local && (
            <button type="button" data-testid="fm-menu-download-here" onClick={() => { setMenu(null); xfer.downloadInto(selectedEntries, local.path); }}>
              {menuLabel('Скачать на этот компьютер', 'Скачать на этот компьютер', n)}
            </button>
          )}
          <button type="button" data-testid="fm-menu-delete" onClick={() => void remove()}>
            {menuLabel('Удалить', 'Удалить', n)}
          </button>
          <button type="button" data-testid="fm-menu-props" onClick={() => showProps(true)}>
            Свойства
          </button>
        </div>
      )}
      {menu && menu.side === 'local' && localSel.selected.length > 0 && (
        <div className="fm-menu" style={{ left: menu.x, top: menu.y }} data-testid="fm-local-menu" onClick={(e) => e.stopPropagation()}>
          {localSel.selected.length === 1 && localShown.some((e) => e.name === localSel.selected[0] && folderLike(e)) && (
            <button type="button" onClick={() => { setMenu(null); void navigateLocal(joinPath(local!.path, localSel.selected[0]!)); }}>
              Открыть
            </button>
          )}
          {localShown.some((e) => localSel.selected.includes(e.name) && !folderLike(e)) && (
            <button type="button" data-testid="fm-local-menu-upload" onClick={() => { setMenu(null); xfer.uploadPaths(localSel.selected.map((x) => joinPath(local!.path, x))); }}>
              Загрузить на сервер
            </button>
          )}
          <button type="button" onClick={() => showProps(false)}>
            Свойства
          </button>
        </div>
      )}
      {menu && menu.side === 'columns' && (
        <div className="fm-menu" style={{ left: menu.x, top: menu.y }} data-testid="fm-columns-menu" onClick={(e) => e.stopPropagation()}>
          {COLUMNS.filter((c) => c.key !== 'name' && (menu.remote || c.key !== 'mode')).map((c) => (
            <label key={c.key} className="fm-menu-check">
              <input type="checkbox" checked={colOn[c.key] !== false} onChange={() => toggleColumn(c.key)} />
              {c.label}
            </label>
          ))}
        </div>
      )}
      <EditsList api={api} sessionId={sessionId} />
      {comparing && local && (
        <FolderCompareDialog
          api={api}
          sessionId={sessionId}
          localDir={local.path}
          remoteDir={path || '/'}
          onClose={() => setComparing(false)}
          startUpload={(remoteDir, paths) => api.transfers.upload(sessionId, remoteDir, paths)}
          onUploadFailed={setError}
        />
      )}
      {askFolder !== null && (
        <Dialog title="Новая папка" onClose={() => setAskFolder(null)} testId="fm-mkdir-dialog">
          <label className="field-label">Имя новой папки:</label>
          <input
            autoFocus
            data-testid="fm-mkdir-name"
            data-captures-keys
            value={askFolder}
            onChange={(e) => setAskFolder(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void makeFolder();
              if (e.key === 'Escape') setAskFolder(null);
            }}
          />
          <div className="modal-buttons">
            <button type="button" onClick={() => setAskFolder(null)}>
              Отмена
            </button>
            <button type="button" className="primary" data-testid="fm-mkdir-ok" onClick={() => void makeFolder()}>
              OK
            </button>
          </div>
        </Dialog>
      )}
      <TransferList model={xfer.model} />
      {props && (() => {
        const p = propertyRows(props.dir, props.entries, props.remote);
        return (
          <Dialog title={p.title} onClose={() => setProps(null)} testId="fm-props">
            <table className="fm-props">
              <tbody>
                {p.rows.map(([k, v]) => (
                  <tr key={k}>
                    <th>{k}</th>
                    <td>{v}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            {props.remote && props.entries.length === 1 && (
              <div className="fm-perm-editor" data-testid="fm-perm-editor">
                <label className="field-label">Права (восьмеричные):</label>
                <input data-testid="fm-perm-input" data-captures-keys value={modeText} onChange={(e) => setModeText(e.target.value)} />
                <span className="muted">{parseOctalMode(modeText) === null ? '' : permText(parseOctalMode(modeText)!)}</span>
              </div>
            )}
            <div className="modal-buttons">
              <button type="button" onClick={() => setProps(null)}>
                Закрыть
              </button>
              {props.remote && props.entries.length === 1 && (
                <button type="button" className="primary" data-testid="fm-perm-ok" disabled={parseOctalMode(modeText) === null} onClick={() => void applyMode()}>
                  OK
                </button>
              )}
            </div>
          </Dialog>
        );
      })()}
    </aside>
  );
}
