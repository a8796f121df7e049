// The server-tool window (`?workspace=1&tool=…`): one tool of one session, switched
// in place when a verdict reason points at another tool.
import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import type { ServerRef } from '../tabs/model';
import { ServerTool, isMonitorTool, type MonitorTool } from './ServerTool';
import { failed } from '../app/notice';

export function ServerToolWindow({ api, search }: { api: Api; search: string }) {
  const q = new URLSearchParams(search);
  const sessionId = q.get('sessionId') ?? '';
  const serverId = q.get('serverId') ?? '';
  const title = q.get('title') ?? '';
  const first = q.get('tool') ?? 'overview';
  const [tool, setTool] = useState<MonitorTool>(isMonitorTool(first) ? first : 'overview');
  const [server, setServer] = useState<ServerRef | undefined>(undefined);
  const [settings, setSettings] = useState<Record<string, unknown> | undefined>(undefined);
  useEffect(() => {
    api.servers.list<ServerRef[]>().then((l) => setServer((Array.isArray(l) ? l : []).find((s) => s.id === serverId)), () => {});
    api.settings.get().then(setSettings, () => {});
  }, [api, serverId]);
  if (!sessionId) return <div className="muted">Сессия не подключена</div>;
  return (
    <ServerTool
      api={api}
      tool={tool}
      detachable={false}
      sessionId={sessionId}
      server={server}
      title={title}
      host={server?.host}
      settings={settings}
      changeSettings={(patch) => {
        setSettings((s) => ({ ...(s ?? {}), ...patch }));
        void api.settings.set(patch).catch(failed('Не удалось сохранить настройки'));
      }}
      setTool={(t) => isMonitorTool(t) && setTool(t)}
    />
  );
}
