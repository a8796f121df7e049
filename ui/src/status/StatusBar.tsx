import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import type { Tab } from '../tabs/model';
import type { Leaf } from '../tabs/tree';
import { PING_TOOLTIP, pingColour, pingText, startPing } from './ping';
import { statusLine, statusWord, type ServerInfo } from './status_line';
import { failed } from '../app/notice';
import { Icon } from '../icons/Icon';

interface Props {
  api: Api;
  tab: Tab | undefined;
  pane: Leaf | undefined;
  server: ServerInfo | undefined;
  broadcast: boolean;
  broadcastTargets: number;
  children?: React.ReactNode;
}

function useResponseTime(api: Api, sessionId: string | undefined): number | null | undefined {
  const [value, setValue] = useState<number | null | undefined>(undefined);
  useEffect(() => {
    setValue(undefined);
    if (!sessionId) return;
    return startPing({
      ping: () => api.session.ping(sessionId),
      hidden: () => document.visibilityState === 'hidden',
      onVisibility: (fn) => {
        document.addEventListener('visibilitychange', fn);
        return () => document.removeEventListener('visibilitychange', fn);
      },
      timers: { set: (f, ms) => setTimeout(f, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
      show: setValue,
    });
  }, [api, sessionId]);
  return value;
}

export function StatusBar({ api, tab, pane, server, broadcast, broadcastTargets, children }: Props) {
  const line = statusLine(tab, pane, server);
  const pingSession = line.kind === 'pane' && line.ssh && pane?.status === 'connected' ? pane.sessionId : undefined;
  const ping = useResponseTime(api, pingSession);

  return (
    <footer className="statusbar" data-testid="status-bar">
      {line.kind === 'editor' && (
        <>
          <span> Редактор</span>
          <span className="sb-path">{line.path}</span>
          {line.dirty ? <span style={{ color: '#e0af68' }}><Icon name="dot" className="icon-filled" size={10} /> Несохранено</span> : <span style={{ color: '#9ece6a' }}> Сохранено</span>}
        </>
      )}
      {line.kind === 'tools' && (
        <>
          <span> Утилиты</span>
          <span className="muted">сеть, адреса и расчёты</span>
        </>
      )}
      {line.kind === 'none' && <span className="muted">Нет активной панели</span>}
      {line.kind === 'pane' && (
        <>
          <span className="sb-state" data-testid="status-state">
            <span className="dot" style={{ background: statusWord(line.status).colour }} />
            {statusWord(line.status).text}
          </span>
          <span className="sb-target">{line.target}</span>
          {line.buttons.map((b) => (
            <button
              key={b.label}
              type="button"
              className="sb-btn"
              title={b.tooltip}
              onClick={() => {
                const id = pane?.sessionId;
                if (!id) return;
                const p = b.action.kind === 'telnet' ? api.telnet.command(id, b.action.name) : api.serial.sendBreak(id);
                p.catch(failed(b.label));
              }}
            >
              {b.label}
            </button>
          ))}
          {line.message && <span className="sb-msg">{line.message}</span>}
        </>
      )}
      {broadcast && (
        <span className="sb-broadcast" title="Broadcast: ввод идёт во все отмеченные панели вкладки" data-testid="sb-broadcast">
          {' Broadcast'}
          {broadcastTargets > 0 ? ` → ${broadcastTargets}` : ''}
        </span>
      )}
      <span className="sb-spacer" />
      {pingSession && ping !== undefined && (
        <span className="sb-ping" title={PING_TOOLTIP} style={{ color: pingColour(ping) }} data-testid="status-ping">
          {pingText(ping)}
        </span>
      )}
      {children}
    </footer>
  );
}
