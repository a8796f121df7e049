// The Docker tool of a server: its containers with their load, a container's detail
// with its log and files, and the Compose projects of the server.
import { useCallback, useEffect, useMemo, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { LogText } from '../shared/LogText';
import { cleanLogText } from '../shared/logLines';
import type { ToolProps } from '../shared/tool';
import { windowCommands } from '../windows/framework';
import { dockerLogsFromViewer, dockerLogsWindow } from '../windows/labels';
import { openDetached } from '../windows/open_window';
import { ComposePane } from './ComposePane';
import {
  ACTION_LABELS,
  SORT_STORAGE_KEY,
  STATE_COLOURS,
  childPath,
  containerActions,
  createdText,
  figure,
  health,
  nextSort,
  parentPath,
  readSort,
  runState,
  safeShellId,
  searchContainers,
  shellCommand,
  shortPorts,
  sortContainers,
  type Container,
  type ContainerAction,
  type SortKey,
  type SortState,
  type Stats,
} from './rules';
import { useLogFollow } from './useLogFollow';
import './docker.css';
import { Icon } from '../icons/Icon';

const COLUMNS: [SortKey, string][] = [
  ['name', 'Имя'],
  ['id', 'ID'],
  ['state', 'State'],
  ['cpu', 'CPU'],
  ['mem', 'MEM'],
  ['status', 'Status'],
  ['ports', 'Ports'],
];

type Answer<T> = { ok?: boolean; error?: string } & T;

/** Types the shell command into the session's terminal, after checking the id. */
export function openShell(api: Api, sessionId: string, id: string, setTool: (t: 'terminal') => void, setError: (e: string) => void) {
  if (!safeShellId(id)) {
    setError(`Недопустимый id контейнера «${id}»: команда не отправлена`);
    return;
  }
  api.session.write(sessionId, shellCommand(id));
  setTool('terminal');
}

export function StateDot({ state, status }: { state: string; status: string }) {
  return <span className="dk-dot" style={{ background: STATE_COLOURS[runState(state, status)] }} title={status} />;
}

export function Properties({ c, close }: { c: Container; close(): void }) {
  const rows: [string, string][] = [
    ['Имя', c.name],
    ['ID', c.id],
    ['Образ', c.image],
    ['State', c.state],
    ['Status', c.status],
    ['Порты', shortPorts(c.ports)],
    ['Создан', createdText(c.created)],
  ];
  return (
    <div className="dk-dialog" role="dialog" aria-label="Свойства контейнера" data-testid="docker-properties">
      <h4>Свойства контейнера</h4>
      <table className="mon-table">
        <tbody>
          {rows.map(([k, v]) => (
            <tr key={k}>
              <td>{k}</td>
              <td style={k === 'State' ? { color: STATE_COLOURS[runState(c.state, c.status)] } : undefined}>{v || '—'}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <button type="button" onClick={close}>Закрыть</button>
    </div>
  );
}

function FilesPane({ api, sessionId, container }: { api: Api; sessionId: string; container: Container }) {
  const [path, setPath] = useState('/');
  const [answer, setAnswer] = useState<Answer<{ entries?: { name: string; kind: string }[]; truncated?: boolean }> | null>(null);
  const load = useCallback(
    (p: string) => {
      setAnswer(null);
      api.docker.files<Answer<{ entries?: { name: string; kind: string }[] }>>(sessionId, container.id, p).then(
        (a) => setAnswer(a ?? { ok: false, error: 'Не удалось прочитать каталог' }),
        (e) => setAnswer({ ok: false, error: errorText(e) }),
      );
    },
    [api, sessionId, container.id],
  );
  useEffect(() => load(path), [load, path]);
  return (
    <div className="dk-files" data-testid="docker-files">
      <div className="mon-head">
        <span className="mono" data-testid="docker-files-path">{path}</span>
        <span className="spacer" />
        <button type="button" onClick={() => load(path)}>Обновить</button>
      </div>
      {answer === null ? (
        <div className="muted">Загрузка…</div>
      ) : answer.ok === false ? (
        <div className="mon-error">{answer.error || 'Не удалось прочитать каталог'}</div>
      ) : (
        <ul className="dk-entries">
          {path !== '/' && (
            <li>
              <button type="button" onClick={() => setPath(parentPath(path))}>..</button>
            </li>
          )}
          {(answer.entries ?? []).length === 0 && <li className="muted">Пусто.</li>}
          {(answer.entries ?? []).map((e) => (
            <li key={e.kind + e.name} data-kind={e.kind}>
              <button type="button" disabled={e.kind !== 'dir'} onClick={() => setPath(childPath(path, e.name))}>
                <Icon name={e.kind === 'dir' ? 'folder' : e.kind === 'link' ? 'link' : 'file'} />{' '}
                {e.name}
              </button>
            </li>
          ))}
          {answer.truncated && <li className="mon-note" data-testid="docker-files-truncated">Список обрезан: папка слишком большая, показано начало.</li>}
        </ul>
      )}
    </div>
  );
}

function Detail(p: {
  api: Api;
  sessionId: string;
  serverId: string;
  c: Container;
  busy: boolean;
  act(c: Container, a: ContainerAction): void;
  back(): void;
  shell(id: string): void;
}) {
  const { api, sessionId, c } = p;
  const running = runState(c.state, c.status) === 'run';
  const [pane, setPane] = useState<'logs' | 'files'>('logs');
  const [stats, setStats] = useState<Stats | null>(null);
  const [statsError, setStatsError] = useState<string | null>(null);
  const log = useLogFollow(api, sessionId);
  useEffect(() => {
    setStats(null);
    if (!running) return;
    let gone = false;
    const tick = () =>
      api.docker.stats<Answer<{ stats?: Stats }>>(sessionId, c.id).then(
        (a) => {
          if (gone) return;
          if (a?.ok) {
            setStats(a.stats ?? {});
            setStatsError(null);
          } else setStatsError(a?.error || 'Не удалось получить stats');
        },
        (e) => !gone && setStatsError(errorText(e) || 'Не удалось получить stats'),
      );
    void tick();
    const t = setInterval(tick, 3000);
    return () => {
      gone = true;
      clearInterval(t);
    };
  }, [api, sessionId, c.id, running]);
  const { follow, stop } = log;
  useEffect(() => {
    if (pane === 'logs') void follow({ kind: 'container', containerId: c.id, name: c.name });
    else stop();
  }, [pane, c.id, c.name, follow, stop]);
  const detach = async () => {
    log.release();
    try {
      const size = dockerLogsFromViewer(JSON.parse(localStorage.getItem('vornik.dockerLogs.size') ?? 'null'));
      await openDetached(
        { invoke: api.invoke, cmds: windowCommands(api.invoke), pageUrl: window.location.href, listen: (e, h) => api.listen(e, h), sleep: (ms) => new Promise((r) => setTimeout(r, ms)) },
        dockerLogsWindow({ sessionId, containerId: c.id, name: c.name, serverId: p.serverId }, size),
      );
      log.setText('Лог открыт в отдельном окне.');
    } catch (e) {
      log.setText(`Не удалось открепить: ${errorText(e)}`);
      void follow({ kind: 'container', containerId: c.id, name: c.name });
    }
  };
  const fig = (v: string | undefined) => (!running ? '—' : statsError ? statsError : stats === null ? '…' : v || '—');
  const h = health(c.status);
  return (
    <div className="dk-detail" data-testid="docker-detail" data-session={sessionId} data-container={c.id}>
      <div className="mon-head">
        <button type="button" onClick={p.back}>список</button>
        <StateDot state={c.state} status={c.status} />
        <h3>{c.name}</h3>
        <span className="spacer" />
        {running && (
          <button type="button" onClick={() => p.shell(c.id)} data-testid="docker-shell">Shell</button>
        )}
        <button type="button" onClick={() => setPane('files')}>Files</button>
        {containerActions(c).map((a) => (
          <button key={a} type="button" disabled={p.busy} onClick={() => p.act(c, a)} data-testid={`docker-${a}`}>{ACTION_LABELS[a]}</button>
        ))}
      </div>
      <table className="mon-table dk-figures">
        <tbody>
          <tr><td>Status</td><td>{c.status}{h && <span className="dk-health"> {h}</span>}</td><td>State</td><td>{c.state}</td></tr>
          <tr><td>CPU</td><td data-testid="docker-detail-cpu">{fig(stats?.cpuPct)}</td><td>Memory</td><td data-testid="docker-detail-mem">{fig(stats?.memUsage)}</td></tr>
          <tr><td>Ports</td><td>{shortPorts(c.ports)}</td><td>Image</td><td>{c.image}</td></tr>
          <tr><td>Created</td><td>{createdText(c.created)}</td><td /><td /></tr>
        </tbody>
      </table>
      <div className="dk-tabs">
        <button type="button" className={pane === 'logs' ? 'active' : ''} onClick={() => setPane('logs')}>Логи</button>
        <button type="button" className={pane === 'files' ? 'active' : ''} onClick={() => setPane('files')}>Files</button>
      </div>
      {pane === 'logs' ? (
        <div className="dk-logs" data-testid="docker-logs">
          <div className="mon-head">
            {log.following ? (
              <button type="button" onClick={stop} data-testid="docker-logs-stop">Стоп</button>
            ) : (
              <button type="button" onClick={() => void follow({ kind: 'container', containerId: c.id, name: c.name })}>Следить</button>
            )}
            <button type="button" onClick={() => void detach()} data-testid="docker-logs-detach">Открепить в отдельное окно</button>
            {log.following && <span className="muted" data-testid="docker-logs-following">следим…</span>}
          </div>
          <LogText lines={cleanLogText(log.text ?? '')} />
        </div>
      ) : (
        <FilesPane api={api} sessionId={sessionId} container={c} />
      )}
    </div>
  );
}

export function DockerTool({ api, sessionId, server, setTool, head }: ToolProps) {
  const [tab, setTab] = useState<'containers' | 'compose'>('containers');
  const [rows, setRows] = useState<Container[] | null>(null);
  const [stats, setStats] = useState<Record<string, Stats> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [sort, setSort] = useState<SortState>(() => readSort(localStorage.getItem(SORT_STORAGE_KEY)));
  const [openId, setOpenId] = useState<string | null>(null);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [menu, setMenu] = useState<{ c: Container; x: number; y: number } | null>(null);
  const [props, setProps] = useState<Container | null>(null);

  const load = useCallback(() => {
    setRows(null);
    setStats(null);
    api.docker.list<Answer<{ containers?: Container[] }>>(sessionId).then(
      (a) => {
        if (a?.ok) {
          setRows(a.containers ?? []);
          setError(null);
        } else {
          setRows([]);
          setError(a?.error || 'Не удалось получить список контейнеров');
        }
      },
      (e) => {
        setRows([]);
        setError(errorText(e));
      },
    );
    api.docker.statsAll<Answer<{ stats?: Record<string, Stats> }>>(sessionId).then(
      (a) => setStats(a?.ok ? a.stats ?? {} : {}),
      () => setStats({}),
    );
  }, [api, sessionId]);
  useEffect(load, [load]);

  const shown = useMemo(() => sortContainers(searchContainers(rows ?? [], query), stats ?? {}, sort), [rows, query, stats, sort]);
  const changeSort = (k: SortKey) => {
    const n = nextSort(sort, k);
    setSort(n);
    localStorage.setItem(SORT_STORAGE_KEY, JSON.stringify(n));
  };
  const act = async (c: Container, a: ContainerAction) => {
    if (a === 'remove' && !(await api.dialogs.confirm(`Удалить контейнер «${c.name}»?`))) return;
    setBusy((s) => new Set(s).add(c.id));
    try {
      const r = await api.docker.action<Answer<object>>(sessionId, c.id, a);
      if (r?.ok) {
        if (a === 'remove') setOpenId(null);
        load();
      } else setError(r?.error || 'Ошибка');
    } catch (e) {
      setError(errorText(e) || 'Ошибка');
    } finally {
      setBusy((s) => {
        const n = new Set(s);
        n.delete(c.id);
        return n;
      });
    }
  };
  const shell = (id: string) => openShell(api, sessionId, id, setTool, setError);
  const open = rows?.find((c) => c.id === openId) ?? null;

  return (
    <div className="mon-tool" data-testid="tool-docker" onClick={() => setMenu(null)}>
      <div className="mon-head">
        <h3>Docker</h3>
        <div className="dk-tabs">
          <button type="button" className={tab === 'containers' ? 'active' : ''} onClick={() => setTab('containers')}>Контейнеры</button>
          <button type="button" className={tab === 'compose' ? 'active' : ''} onClick={() => setTab('compose')} data-testid="docker-compose-tab">Compose</button>
        </div>
        {tab === 'containers' && !open && (
          <input style={{ flex: 1 }} placeholder="Поиск…" value={query} onChange={(e) => setQuery(e.target.value)} data-testid="docker-search" />
        )}
        <span className="spacer" />
        {tab === 'containers' && <button type="button" onClick={load}>Обновить</button>}
        {head}
      </div>
      {error && <div className="mon-error" onClick={() => setError(null)} data-testid="docker-error">{error}</div>}
      {tab === 'compose' ? (
        <ComposePane api={api} sessionId={sessionId} shell={shell} setError={setError} />
      ) : open ? (
        <Detail api={api} sessionId={sessionId} serverId={server?.id ?? ''} c={open} busy={busy.has(open.id)} act={(c, a) => void act(c, a)} back={() => setOpenId(null)} shell={shell} />
      ) : rows === null ? (
        <div className="muted">Загрузка…</div>
      ) : shown.length === 0 ? (
        <div className="muted">{rows.length === 0 ? 'Контейнеров нет.' : 'Ничего не найдено.'}</div>
      ) : (
        <table className="mon-table" data-testid="docker-table">
          <thead>
            <tr>
              {COLUMNS.map(([k, label]) => (
                <th key={k} onClick={() => changeSort(k)}>
                  {label}
                  {sort.key === k ? <Icon name={sort.dir === 'asc' ? 'sort-asc' : 'sort-desc'} /> : ''}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {shown.map((c) => (
              <tr
                key={c.id}
                data-name={c.name}
                onClick={() => setOpenId(c.id)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setMenu({ c, x: e.clientX, y: e.clientY });
                }}
              >
                <td><StateDot state={c.state} status={c.status} /> {c.name}</td>
                <td className="mono">{c.id}</td>
                <td style={{ color: STATE_COLOURS[runState(c.state, c.status)] }}>{c.state}</td>
                <td data-testid="docker-cpu">{figure(c, stats, 'cpu')}</td>
                <td data-testid="docker-mem">{figure(c, stats, 'mem')}</td>
                <td>{c.status}</td>
                <td>{shortPorts(c.ports)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {menu && (
        <div className="dk-menu" style={{ left: menu.x, top: menu.y }} role="menu">
          <button type="button" onClick={() => setOpenId(menu.c.id)}>Открыть</button>
          <button type="button" onClick={() => setProps(menu.c)}>Свойства</button>
        </div>
      )}
      {props && <Properties c={props} close={() => setProps(null)} />}
    </div>
  );
}
