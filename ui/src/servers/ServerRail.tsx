// The side bar: search, groups with collapse and drag ordering, selection,
// context menus and the import menu.

import { useEffect, useMemo, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import type { SettingsStore } from '../settings/store';
import { ContextMenu, type MenuItem } from './ContextMenu';
import { allGroups, nextSelection } from './grouping';
import type { Importer } from './importers';
import { DEFAULT_DOT_COLOR, ENV_LABELS, railWidth, ENVS, envOf, groupOf, subtitle, tooltip, type ServerRecord } from './model';
import * as ops from './ops';
import { railRows, rowKey, ROW_HEIGHT, scrollToRow, stepRow, visibleWindow, type RailRow } from './rows';
import { TextPrompt } from './TextPrompt';
import { Icon } from '../icons/Icon';

export type ListAction = 'multi-exec' | 'tasks' | 'workspaces';

export interface ServerRailProps {
  api: Api;
  servers: ServerRecord[];
  store: SettingsStore;
  settings: Record<string, unknown>;
  importers: Importer[];
  reload: () => Promise<void>;
  onOpenServer: (id: string) => void;
  onEdit: (server: ServerRecord | null) => void;
  onGroupSettings: () => void;
  onListAction?: (a: ListAction) => void;
  /** The connection state of a server's tabs, for the dot. */
  connState?: (id: string) => string | undefined;
  /** Folded to a strip with one button that unfolds it. */
  collapsed?: boolean;
  setCollapsed?: (collapsed: boolean) => void;
}

type Menu = { x: number; y: number; items: MenuItem[] };
type Drag = { kind: 'server'; id: string } | { kind: 'group'; group: string };

const plural = (label: string, n: number) => (n > 1 ? `${label} (${n})` : label);

export function ServerRail(props: ServerRailProps) {
  const { api, servers, store, settings, importers, reload } = props;
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState<string[]>([]);
  const [anchor, setAnchor] = useState<string | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [prompt, setPrompt] = useState<null | { title: string; initial?: string; submit: (t: string) => Promise<string | null> | string | null }>(null);
  const [error, setError] = useState<string | null>(null);
  const [importOpen, setImportOpen] = useState(false);
  const [scroll, setScroll] = useState({ top: 0, height: 600 });
  const drag = useRef<Drag | null>(null);
  // The row the keyboard is on (rowKey), and whether it should take the focus once drawn.
  const [cursor, setCursor] = useState<string | null>(null);
  const focusWanted = useRef(false);
  const listRef = useRef<HTMLDivElement | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const [dropAt, setDropAt] = useState<string | null>(null);

  const groupOrder = ops.groupOrderOf(settings);
  const collapsed = Array.isArray(settings.collapsedGroups) ? (settings.collapsedGroups as string[]) : [];
  const { rows } = useMemo(() => railRows(servers, query, groupOrder, collapsed), [servers, query, groupOrder.join('\n'), collapsed.join('\n')]);
  const visibleIds = useMemo(() => rows.flatMap((r) => (r.kind === 'server' ? [r.server.id] : [])), [rows]);
  const groups = allGroups(servers, groupOrder);

  const run = async (fn: () => Promise<unknown>) => {
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    }
    await reload().catch((e) => setError(errorText(e)));
  };

  const askDelete = async (ids: string[]) => {
    const one = servers.find((s) => s.id === ids[0]);
    const text = ids.length > 1 ? `Удалить серверы (${ids.length})? Действие необратимо.` : `Удалить сервер «${one?.name ?? ''}»?`;
    if (!(await api.dialogs.confirm(text))) return;
    await run(() => ops.removeServers(api, ids));
    setSelected((sel) => sel.filter((id) => !ids.includes(id)));
  };

  const newGroup = () =>
    setPrompt({ title: 'Название новой группы', submit: (t) => ops.createGroup(servers, store, t) });

  const renameGroup = (g: string) =>
    setPrompt({
      title: `Переименовать группу «${g}»`,
      initial: g,
      submit: async (t) => {
        try {
          const e = await ops.renameGroup(api, servers, store, g, t);
          if (!e) await reload();
          return e;
        } catch (err) {
          return errorText(err);
        }
      },
    });

  const serverMenu = (e: React.MouseEvent, s: ServerRecord) => {
    e.preventDefault();
    const ids = selected.includes(s.id) && selected.length > 1 ? selected : [s.id];
    if (!selected.includes(s.id)) {
      setSelected([s.id]);
      setAnchor(s.id);
    }
    const n = ids.length;
    const chosen = servers.filter((x) => ids.includes(x.id));
    const allFav = chosen.every((x) => x.favorite === true);
    const inGroup = groupOf(s);
    const items: MenuItem[] = [
      n > 1
        ? { label: plural('Подключиться ко всем', n), onClick: () => ids.forEach((id) => props.onOpenServer(id)) }
        : { label: 'Подключиться', onClick: () => props.onOpenServer(s.id) },
    ];
    if (n === 1) items.push({ label: 'Изменить', onClick: () => props.onEdit(s) });
    items.push({
      label: plural(allFav ? 'Убрать из избранного' : 'В избранное', n),
      onClick: () => void run(() => ops.setFavorite(api, servers, ids, !allFav)),
    });
    items.push({ separator: true, label: '' });
    for (const g of groups) {
      if (g === inGroup && n === 1) continue;
      items.push({ label: plural(`Перенести в «${g}»`, n), onClick: () => void run(() => ops.moveToGroup(api, servers, ids, g)) });
    }
    if (chosen.some((x) => groupOf(x))) items.push({ label: plural('Убрать из группы', n), onClick: () => void run(() => ops.moveToGroup(api, servers, ids, '')) });
    items.push({ separator: true, label: '' });
    for (const env of ENVS) {
      items.push({ label: plural(`Пометить как ${ENV_LABELS[env]}`, n), onClick: () => void run(() => ops.setEnv(api, servers, ids, env)) });
    }
    items.push({ label: plural('Снять метку среды', n), onClick: () => void run(() => ops.setEnv(api, servers, ids, '')) });
    items.push({ separator: true, label: '' });
    items.push({ label: plural('Удалить', n), danger: true, onClick: () => void askDelete(ids) });
    setMenu({ x: e.clientX, y: e.clientY, items });
  };

  const listMenu = (e: React.MouseEvent) => {
    if ((e.target as Element).closest('.rail-server, .rail-group')) return;
    e.preventDefault();
    setMenu({
      x: e.clientX,
      y: e.clientY,
      items: [
        { label: 'Новый сервер', onClick: () => props.onEdit(null) },
        { label: 'Новая группа', onClick: newGroup },
        { label: 'Выполнить на нескольких…', onClick: () => props.onListAction?.('multi-exec') },
        { label: 'Задачи…', onClick: () => props.onListAction?.('tasks') },
        { label: 'Профили рабочего пространства…', onClick: () => props.onListAction?.('workspaces') },
        { label: 'Настройки групп', onClick: props.onGroupSettings },
      ],
    });
  };

  const groupMenu = (e: React.MouseEvent, g: string) => {
    e.preventDefault();
    if (!g) return;
    setMenu({
      x: e.clientX,
      y: e.clientY,
      items: [
        { label: 'Переименовать группу', onClick: () => renameGroup(g) },
        {
          label: 'Удалить группу',
          danger: true,
          onClick: () =>
            void run(async () => {
              await ops.deleteGroup(api, servers, store, g);
            }),
        },
      ],
    });
  };

  const click = (e: React.MouseEvent, id: string) => {
    const r = nextSelection(visibleIds, selected, anchor, id, { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey });
    setSelected(r.selected);
    setAnchor(r.anchor);
  };

  const onDropRow = (row: RailRow, after: boolean) => {
    const d = drag.current;
    drag.current = null;
    setDropAt(null);
    if (!d) return;
    if (d.kind === 'server') {
      const index = row.kind === 'server' ? row.index + (after ? 1 : 0) : 0;
      // Counted without the moved server when it already sits above in the same group.
      const from = servers.find((s) => s.id === d.id);
      let at = index;
      if (from && row.kind === 'server' && groupOf(from) === row.group) {
        const own = rows.find((r) => r.kind === 'server' && r.server.id === d.id) as Extract<RailRow, { kind: 'server' }> | undefined;
        if (own && own.index < index) at -= 1;
      }
      void run(() => ops.dropServer(api, servers, d.id, row.group, at));
    } else if (row.kind === 'group' && row.group && row.group !== d.group) {
      ops.dropGroup(servers, store, d.group, row.group);
    }
  };

  const { from, to } = visibleWindow(rows.length, scroll.top, scroll.height);
  const searching = query.trim() !== '';
  const cursorKey = cursor !== null && rows.some((r) => rowKey(r) === cursor) ? cursor : stepRow(rows, null, 1);

  /** Moves the keyboard to a row: scrolls it into the drawn window, then focuses it. */
  const moveTo = (key: string | null) => {
    if (key === null) return;
    const index = rows.findIndex((r) => rowKey(r) === key);
    const el = listRef.current;
    if (el && index >= 0) {
      const top = scrollToRow(index, el.scrollTop, el.clientHeight);
      if (top !== el.scrollTop) {
        el.scrollTop = top;
        setScroll({ top, height: el.clientHeight });
      }
    }
    focusWanted.current = true;
    setCursor(key);
  };
  useEffect(() => {
    if (!focusWanted.current || cursorKey === null) return;
    const el = listRef.current?.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(cursorKey)}"]`);
    if (el) {
      focusWanted.current = false;
      el.focus();
    }
  });

  const rowKeys = (e: React.KeyboardEvent, row: RailRow) => {
    if (e.target !== e.currentTarget) return;
    const key = rowKey(row);
    const go = (move: 1 | -1 | 'first' | 'last') => {
      e.preventDefault();
      moveTo(stepRow(rows, key, move));
    };
    if (e.key === 'ArrowDown') go(1);
    else if (e.key === 'ArrowUp') {
      if (rows.findIndex((r) => rowKey(r) === key) === 0) {
        e.preventDefault();
        searchRef.current?.focus();
      } else go(-1);
    } else if (e.key === 'Home') go('first');
    else if (e.key === 'End') go('last');
    else if (e.key === 'Enter') {
      e.preventDefault();
      if (row.kind === 'server') props.onOpenServer(row.server.id);
      else if (!searching) ops.toggleCollapsed(store, row.group);
    } else if (e.key === ' ' && row.kind === 'server') {
      e.preventDefault();
      const r = nextSelection(visibleIds, selected, anchor, row.server.id, { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey });
      setSelected(r.selected);
      setAnchor(r.anchor);
    } else if (e.key === 'Delete' && row.kind === 'server') {
      e.preventDefault();
      void askDelete(selected.includes(row.server.id) && selected.length > 1 ? selected : [row.server.id]);
    } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      e.preventDefault();
      const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
      const at = { preventDefault: () => {}, clientX: box.left + 24, clientY: box.bottom, target: e.currentTarget } as unknown as React.MouseEvent;
      if (row.kind === 'server') serverMenu(at, row.server);
      else groupMenu(at, row.group);
    }
  };

  const searchKeys = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Escape') setQuery('');
    else if (e.key === 'ArrowDown') {
      e.preventDefault();
      moveTo(stepRow(rows, null, 1));
    } else if (e.key === 'Enter' && searching) {
      // The first hit opens, as the list shows it.
      const first = rows.find((r) => r.kind === 'server');
      if (first && first.kind === 'server') {
        e.preventDefault();
        props.onOpenServer(first.server.id);
      }
    }
  };

  const renderRow = (row: RailRow, i: number) => {
    if (row.kind === 'group') {
      const key = row.group || '\u0000';
      return (
        <div
          key={`g:${key}`}
          className={`rail-group${dropAt === `g:${key}` ? ' drop' : ''}`}
          style={{ top: i * ROW_HEIGHT, height: ROW_HEIGHT }}
          data-testid="rail-group"
          data-group={row.group}
          data-row-key={rowKey(row)}
          tabIndex={rowKey(row) === cursorKey ? 0 : -1}
          aria-expanded={!row.collapsed}
          onKeyDown={(e) => rowKeys(e, row)}
          onFocus={() => setCursor(rowKey(row))}
          draggable={!!row.group}
          onDragStart={(e) => {
            drag.current = { kind: 'group', group: row.group };
            e.dataTransfer.setData('text/plain', row.group);
          }}
          onDragOver={(e) => {
            e.preventDefault();
            setDropAt(`g:${key}`);
          }}
          onDrop={(e) => {
            e.preventDefault();
            onDropRow(row, false);
          }}
          onClick={() => !searching && ops.toggleCollapsed(store, row.group)}
          onContextMenu={(e) => groupMenu(e, row.group)}
        >
          <span className="caret"><Icon name={row.collapsed ? 'collapsed' : 'expanded'} /></span>
          <span className="rail-group-title" title={row.title}>{row.title}</span>
          <span className="rail-count">{row.count}</span>
        </div>
      );
    }
    const s = row.server;
    const env = envOf(s);
    const state = props.connState?.(s.id);
    return (
      <div
        key={`s:${s.id}`}
        className={`rail-server${selected.includes(s.id) ? ' selected' : ''}${dropAt === `s:${s.id}` ? ' drop' : ''}`}
        style={{ top: i * ROW_HEIGHT, height: ROW_HEIGHT }}
        title={tooltip(s)}
        data-testid="rail-server"
        data-id={s.id}
        data-row-key={rowKey(row)}
        tabIndex={rowKey(row) === cursorKey ? 0 : -1}
        onKeyDown={(e) => rowKeys(e, row)}
        onFocus={() => setCursor(rowKey(row))}
        draggable
        onDragStart={(e) => {
          drag.current = { kind: 'server', id: s.id };
          e.dataTransfer.setData('text/plain', s.id);
        }}
        onDragOver={(e) => {
          e.preventDefault();
          setDropAt(`s:${s.id}`);
        }}
        onDrop={(e) => {
          e.preventDefault();
          const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
          onDropRow(row, e.clientY > box.top + box.height / 2);
        }}
        onClick={(e) => click(e, s.id)}
        onDoubleClick={() => props.onOpenServer(s.id)}
        onContextMenu={(e) => serverMenu(e, s)}
      >
        <span className={`conn-dot${state ? ` ${state}` : ''}`} style={{ background: state ? undefined : s.color || DEFAULT_DOT_COLOR }} />
        <span className="rail-text">
          <span className="rail-name">
            {s.name}
            {s.favorite === true && (
              <span className="fav" title="В избранном">
                <Icon name="favourite" size={12} />
              </span>
            )}
            {env && <span className={`env-badge env-${env}`}>{ENV_LABELS[env]}</span>}
          </span>
          <span className="rail-sub">{subtitle(s)}</span>
        </span>
        <span className="rail-actions">
          <button type="button" title="Подключиться" aria-label="Подключиться" onClick={(e) => (e.stopPropagation(), props.onOpenServer(s.id))}>
            <Icon name="start" />
          </button>
          <button type="button" title="Изменить" aria-label="Изменить" onClick={(e) => (e.stopPropagation(), props.onEdit(s))}>
            <Icon name="edit" />
          </button>
          <button type="button" title="Удалить" aria-label="Удалить" onClick={(e) => (e.stopPropagation(), void askDelete([s.id]))}>
            <Icon name="close" />
          </button>
        </span>
      </div>
    );
  };

  if (props.collapsed) {
    return (
      <aside className="rail rail-folded" data-testid="server-rail" data-collapsed="1">
        <button type="button" className="rail-fold" title="Развернуть список серверов" aria-label="Развернуть список серверов" data-testid="rail-expand" onClick={() => props.setCollapsed?.(false)}>
          »
        </button>
      </aside>
    );
  }

  return (
    <aside className="rail" data-testid="server-rail" onContextMenu={listMenu} style={{ width: railWidth(settings.sidebarWidth) }}>
      <div
        className="rail-resize"
        data-testid="rail-resize"
        title="Ширина списка серверов"
        onPointerDown={(e) => {
          e.preventDefault();
          const startX = e.clientX;
          const startW = railWidth(settings.sidebarWidth);
          const move = (ev: PointerEvent) => store.change({ sidebarWidth: railWidth(startW + ev.clientX - startX) });
          const up = () => {
            window.removeEventListener('pointermove', move);
            window.removeEventListener('pointerup', up);
          };
          window.addEventListener('pointermove', move);
          window.addEventListener('pointerup', up);
        }}
      />
      <div className="rail-head">
        <input
          className="rail-search"
          placeholder="Поиск серверов…"
          value={query}
          data-testid="rail-search"
          ref={searchRef}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={searchKeys}
        />
        <button type="button" title="Новый сервер" aria-label="Новый сервер" data-testid="rail-add" onClick={() => props.onEdit(null)}>
          +
        </button>
        {props.setCollapsed && (
          <button type="button" title="Свернуть список серверов" aria-label="Свернуть список серверов" data-testid="rail-collapse" onClick={() => props.setCollapsed?.(true)}>
            «
          </button>
        )}
        <div className="rail-import">
          <button type="button" title="Импортировать серверы" aria-label="Импортировать серверы" data-testid="rail-import" onClick={() => setImportOpen((o) => !o)}>
            <Icon name="import" />
          </button>
          {importOpen && (
            <div className="ctx-menu dropdown" role="menu" data-testid="import-menu">
              {importers.map((imp) => (
                <button
                  key={imp.id}
                  type="button"
                  className="ctx-item"
                  role="menuitem"
                  data-testid={`import-${imp.id}`}
                  onClick={() => {
                    setImportOpen(false);
                    void run(() => ops.runImport(api, imp));
                  }}
                >
                  {imp.menu}
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
      {error && (
        <div className="error rail-error" data-testid="rail-error">
          {error}
        </div>
      )}
      <div
        className="rail-list"
        data-testid="rail-list"
        onScroll={(e) => setScroll({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight })}
        ref={(el) => {
          listRef.current = el;
          if (el && el.clientHeight && el.clientHeight !== scroll.height) setScroll({ top: el.scrollTop, height: el.clientHeight });
        }}
      >
        {servers.length === 0 ? (
          <div className="rail-empty">Серверов пока нет. Нажмите «+» или кликните правой кнопкой.</div>
        ) : rows.every((r) => r.kind === 'group') && searching ? (
          <div className="rail-empty">Ничего не найдено. В поиске работают «tag:web», «env:prod» и «fav».</div>
        ) : (
          <div className="rail-rows" style={{ height: rows.length * ROW_HEIGHT }}>
            {rows.slice(from, to).map((r, k) => renderRow(r, from + k))}
          </div>
        )}
      </div>
      {menu && <ContextMenu {...menu} onClose={() => setMenu(null)} />}
      {prompt && (
        <TextPrompt
          title={prompt.title}
          initial={prompt.initial}
          onCancel={() => setPrompt(null)}
          onSubmit={async (t) => {
            const e = await prompt.submit(t);
            if (!e) setPrompt(null);
            return e;
          }}
        />
      )}
    </aside>
  );
}
