// The container-log window (`?dockerLogs=1`): one container's log followed in its own
// window, stopped when the window closes.
import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { LogText } from '../shared/LogText';
import { cleanLogText } from '../shared/logLines';
import { REATTACH_WORKSPACE, windowCommands } from '../windows/framework';
import { useLogFollow } from './useLogFollow';
import './docker.css';

export function DockerLogsWindow({ api, search }: { api: Api; search: string }) {
  const q = new URLSearchParams(search);
  const sessionId = q.get('sessionId') ?? '';
  const containerId = q.get('containerId') ?? '';
  const name = q.get('name') || containerId;
  const log = useLogFollow(api, sessionId);
  const [zoomKey, setZoomKey] = useState(0);
  const { follow } = log;
  useEffect(() => {
    if (sessionId && containerId) void follow({ kind: 'container', containerId, name });
  }, [sessionId, containerId, name, follow]);
  if (!sessionId || !containerId) return <div className="muted">Нет session/container в URL</div>;
  return (
    <div className="mon-tool" data-testid="docker-logs-window">
      <div className="mon-head">
        <button
          type="button"
          title="Вернуть в главное окно"
          onClick={async () => {
            log.stop();
            await api.emit(REATTACH_WORKSPACE, { sessionId, tool: 'docker' }).catch(() => {});
            await windowCommands(api.invoke).destroy(api.label).catch(() => {});
          }}
          data-testid="docker-logs-back"
        >
          назад
        </button>
        <h3>Логи: {name}</h3>
        <span className="spacer" />
        <button
          type="button"
          onClick={() => {
            localStorage.removeItem('vornik.logs.zoom');
            setZoomKey((k) => k + 1);
          }}
        >
          Сброс масштаба
        </button>
        {log.following ? (
          <button type="button" onClick={log.stop} data-testid="docker-logs-stop">Стоп</button>
        ) : (
          <button type="button" onClick={() => void follow({ kind: 'container', containerId, name })}>Следить</button>
        )}
      </div>
      <LogText key={zoomKey} lines={cleanLogText(log.text ?? '')} />
    </div>
  );
}
