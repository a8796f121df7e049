import { useEffect, useState } from 'react';
import { errorText } from '../bridge/errors';
import { TUNNEL_TIPS, tunnelLetter, tunnelState, tunnelText, type TunnelDef } from './rules';
import type { ToolProps } from '../shared/tool';

interface Status {
  sessionId?: string;
  tunnelId?: string;
  active?: boolean;
  error?: string | null;
}

const DOTS = { active: '#9ece6a', error: '#f7768e', opening: '#e0af68', idle: '#565f89' } as const;

export function TunnelsTool({ api, sessionId, server, editServer, head }: ToolProps) {
  const tunnels: TunnelDef[] = Array.isArray(server?.tunnels) ? (server!.tunnels as TunnelDef[]) : [];
  const [states, setStates] = useState<Record<string, Status>>({});
  const [opening, setOpening] = useState<Set<string>>(new Set());
  useEffect(() => {
    const put = (s: Status) => {
      if (!s.tunnelId) return;
      setStates((m) => ({ ...m, [s.tunnelId!]: s }));
      if (s.active || s.error)
        setOpening((o) => {
          const n = new Set(o);
          n.delete(s.tunnelId!);
          return n;
        });
    };
    api.tunnel.listStatus<Status[]>(sessionId).then((list) => (Array.isArray(list) ? list : []).forEach(put), () => {});
    return api.tunnel.onStatus<Status>((s) => s?.sessionId === sessionId && put(s));
  }, [api, sessionId]);
  // A window of its own has no server form: the buttons are offered only where it opens.
  const edit = server && editServer ? () => editServer(server.id) : undefined;
  const settle = (id: string, next: Status) => {
    setOpening((o) => {
      const n = new Set(o);
      n.delete(id);
      return n;
    });
    setStates((m) => ({ ...m, [id]: { ...m[id], ...next } }));
  };
  // A refusal ends the opening mark and shows as the row's error state, with the native text.
  const refused = (id: string) => (e: unknown) => settle(id, { tunnelId: id, active: false, error: errorText(e) });
  return (
    <div className="mon-tool" data-testid="tool-tunnels">
      <div className="mon-head">
        <h3>Туннели</h3>
        <span className="spacer" />
        {edit && <button type="button" onClick={edit}>Настроить туннели в форме сервера</button>}
        {head}
      </div>
      {tunnels.length === 0 ? (
        <div>
          <div className="muted">Туннели не настроены.</div>
          {edit && <button type="button" onClick={edit}>Редактировать сервер</button>}
        </div>
      ) : (
        <table className="mon-table">
          <tbody>
            {tunnels.map((t) => {
              const st = tunnelState(states[t.id], opening.has(t.id));
              const tip = st === 'error' ? states[t.id]?.error ?? '' : TUNNEL_TIPS[st];
              return (
                <tr key={t.id} data-tunnel={t.id} data-state={st}>
                  <td><span className="mon-dot" style={{ background: DOTS[st] }} title={tip} /></td>
                  <td className="mono">{tunnelLetter(t)}</td>
                  <td className="mono">{tunnelText(t)}</td>
                  <td className="error" data-testid="tunnel-error">{st === 'error' ? tip : ''}</td>
                  <td>
                    {st === 'active' || st === 'opening' ? (
                      <button type="button" onClick={() => void api.tunnel.close(sessionId, t.id).then(() => settle(t.id, { active: false }), refused(t.id))}>
                        {st === 'active' ? 'Стоп' : 'Отмена'}
                      </button>
                    ) : (
                      <button
                        type="button"
                        onClick={() => {
                          setOpening((o) => new Set(o).add(t.id));
                          setStates((m) => ({ ...m, [t.id]: { tunnelId: t.id, active: false, error: null } }));
                          api.tunnel.open(sessionId, t.id).catch(refused(t.id));
                        }}
                      >
                        Старт
                      </button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
