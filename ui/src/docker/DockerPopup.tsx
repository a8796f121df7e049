// The small container list that opens outside the tool rail (from the overview's
// Docker card): a state dot and a name per container, its actions, its log over the
// whole panel, and its properties on a right click.
import { useCallback, useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import type { Tool } from '../tabs/model';
import { LogText } from '../shared/LogText';
import { cleanLogText } from '../shared/logLines';
import { Properties, StateDot, openShell } from './DockerTool';
import { runState, type Container, type ContainerAction } from './rules';
import { useLogFollow } from './useLogFollow';
import './docker.css';
import { Icon } from '../icons/Icon';

type Answer<T> = { ok?: boolean; error?: string } & T;

const POPUP_ACTIONS: Record<'run' | 'stop', [ContainerAction | 'shell' | 'logs', string][]> = {
  run: [
    ['shell', 'Shell в контейнер'],
    ['logs', 'Логи'],
    ['restart', 'Перезапустить'],
    ['stop', 'Остановить'],
  ],
  stop: [
    ['logs', 'Логи'],
    ['start', 'Запустить'],
    ['remove', 'Удалить'],
  ],
};

export function DockerPopup({ api, sessionId, setTool, close }: { api: Api; sessionId: string; setTool(t: Tool): void; close(): void }) {
  const [rows, setRows] = useState<Container[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ c: Container; x: number; y: number } | null>(null);
  const [props, setProps] = useState<Container | null>(null);
  const [logOf, setLogOf] = useState<Container | null>(null);
  const log = useLogFollow(api, sessionId);
  const load = useCallback(() => {
    setRows(null);
    api.docker.list<Answer<{ containers?: Container[] }>>(sessionId).then(
      (a) => {
        setRows(a?.ok ? a.containers ?? [] : []);
        if (!a?.ok) setError(a?.error || 'Ошибка');
      },
      (e) => {
        setRows([]);
        setError(errorText(e));
      },
    );
  }, [api, sessionId]);
  useEffect(load, [load]);

  const run = async (c: Container, a: ContainerAction | 'shell' | 'logs') => {
    if (a === 'shell') {
      openShell(api, sessionId, c.id, setTool, setError);
      return;
    }
    if (a === 'logs') {
      setLogOf(c);
      void log.follow({ kind: 'container', containerId: c.id, name: c.name });
      return;
    }
    if (a === 'remove' && !(await api.dialogs.confirm(`Удалить контейнер «${c.name}»?`))) return;
    setBusy(c.id);
    try {
      const r = await api.docker.action<Answer<object>>(sessionId, c.id, a);
      if (r?.ok) load();
      else setError(r?.error || 'Ошибка');
    } catch (e) {
      setError(errorText(e) || 'Ошибка');
    } finally {
      setBusy(null);
    }
  };

  if (logOf) {
    return (
      <div className="dk-popup" data-testid="docker-popup-log">
        <div className="mon-head">
          <button
            type="button"
            onClick={() => {
              log.stop();
              setLogOf(null);
            }}
          >
            назад
          </button>
          <h4>Логи: {logOf.name}</h4>
        </div>
        <LogText lines={cleanLogText(log.text ?? '')} />
      </div>
    );
  }
  return (
    <div className="dk-popup" data-testid="docker-popup" onClick={() => setMenu(null)}>
      <div className="mon-head">
        <h4>Контейнеры</h4>
        <span className="spacer" />
        <button type="button" onClick={load} title="Обновить"><Icon name="refresh" /></button>
        <button type="button" onClick={close} title="Закрыть"><Icon name="close" /></button>
      </div>
      {error && <div className="mon-error" onClick={() => setError(null)}>{error}</div>}
      {rows === null ? (
        <div className="muted">Загрузка…</div>
      ) : rows.length === 0 ? (
        <div className="muted">Контейнеров нет.</div>
      ) : (
        <ul className="dk-entries">
          {rows.map((c) => (
            <li
              key={c.id}
              data-name={c.name}
              title={c.status}
              onContextMenu={(e) => {
                e.preventDefault();
                setMenu({ c, x: e.clientX, y: e.clientY });
              }}
            >
              <StateDot state={c.state} status={c.status} />
              <span>{c.name}</span>{' '}
              {POPUP_ACTIONS[runState(c.state, c.status) === 'run' ? 'run' : 'stop'].map(([a, label]) => (
                <button key={a} type="button" disabled={busy === c.id} onClick={() => void run(c, a)}>{label}</button>
              ))}
            </li>
          ))}
        </ul>
      )}
      {menu && (
        <div className="dk-menu" style={{ left: menu.x, top: menu.y }} role="menu">
          <button type="button" onClick={() => setProps(menu.c)}>Свойства</button>
        </div>
      )}
      {props && <Properties c={props} close={() => setProps(null)} />}
    </div>
  );
}
