import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { TOOL_CAPTIONS, type ServerRef, type Tab, type Tool } from './model';
import type { Leaf } from './tree';
import { failed } from '../app/notice';
import { Icon } from '../icons/Icon';
import { CLOSED_WORD } from '../status/status_line';

export const RAIL_STATUS: Readonly<Record<string, [string, string]>> = {
  connecting: ['Подключение…', '#e0af68'],
  connected: ['Подключён', '#9ece6a'],
  reconnecting: ['Переподключение…', '#e0af68'],
  closed: [CLOSED_WORD, '#565f89'],
  error: ['Ошибка', '#f7768e'],
};

/** Tools whose views exist in this build; the others get no button until they land. */
export const AVAILABLE_TOOLS: readonly Tool[] = ['terminal', 'overview', 'docker', 'logs', 'processes', 'services', 'tunnels', 'desktop', 'databases'];

interface Props {
  api: Api;
  tab: Tab;
  pane: Leaf;
  server: ServerRef | undefined;
  collapsed: boolean;
  setCollapsed(v: boolean): void;
  setTool(tool: Tool): void;
  reconnect(): void;
  editServer?: (serverId: string) => void;
  /** Activates the network tools tab (opening it), with this server as their source. */
  openTools?: () => void;
}

export function ServerToolRail({ api, tab, pane, server, collapsed, setCollapsed, setTool, reconnect, editServer, openTools }: Props) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1200);
    return () => clearTimeout(t);
  }, [copied]);
  const [caption, colour] = RAIL_STATUS[pane.status] ?? [pane.status, '#565f89'];
  const ready = pane.status === 'connected' && !!pane.sessionId;
  const userHost = server ? `${server.username ?? ''}@${server.host ?? ''}` : '';
  const busy = pane.status === 'connecting' || pane.status === 'reconnecting';

  return (
    <nav className={collapsed ? 'tool-rail collapsed' : 'tool-rail'} aria-label="Инструменты сервера" data-testid="tool-rail">
      <div className="tool-rail-head">
        <span className="dot" style={{ background: colour }} title={collapsed ? `${tab.title}: ${caption}` : undefined} />
        {!collapsed && (
          <div className="tool-rail-id">
            <div className="tool-rail-title">{tab.title}</div>
            <div className="muted">{caption}</div>
            {userHost && <div className="muted mono">{userHost}</div>}
          </div>
        )}
      </div>
      {AVAILABLE_TOOLS.map((tool) => (
        <button
          key={tool}
          type="button"
          data-testid={`rail-tool-${tool}`}
          className={tab.workspace === tool ? 'rail-tool on' : 'rail-tool'}
          disabled={tool !== 'terminal' && !ready}
          title={tool !== 'terminal' && !ready ? 'Сначала подключитесь' : TOOL_CAPTIONS[tool]}
          onClick={() => setTool(tool)}
        >
          {collapsed ? <Icon name={tool} /> : TOOL_CAPTIONS[tool]}
        </button>
      ))}
      <div className="tool-rail-quick">
        <button type="button" className="rail-tool" disabled={busy} onClick={reconnect} title="Переподключить">
          {collapsed ? <Icon name="refresh" /> : 'Переподключить'}
        </button>
        {editServer && pane.serverId && (
          <button type="button" className="rail-tool" onClick={() => editServer(pane.serverId!)} title="Редактировать">
            {collapsed ? <Icon name="edit" /> : 'Редактировать'}
          </button>
        )}
        {server && (
          <button
            type="button"
            className="rail-tool"
            title="Копировать user@host"
            onClick={() =>
              api.clipboard.write(userHost).then(
                () => setCopied(true),
                failed('Не удалось скопировать в буфер обмена'),
              )
            }
          >
            {collapsed ? <Icon name="copy" /> : copied ? 'Скопировано' : 'Копировать user@host'}
          </button>
        )}
        {openTools && pane.status === 'connected' && (
          <button type="button" className="rail-tool" onClick={openTools} title="Порт, DNS, TLS - с этого сервера">
            {collapsed ? <Icon name="tools" /> : 'Утилиты…'}
          </button>
        )}
      </div>
      <button
        type="button"
        className="rail-collapse"
        title={collapsed ? 'Развернуть панель инструментов' : 'Свернуть панель инструментов'}
        onClick={() => setCollapsed(!collapsed)}
      >
        {collapsed ? '»' : '«'}
      </button>
    </nav>
  );
}
