import { useCallback, useMemo, useState } from 'react';
import { errorText } from '../bridge/errors';
import { ACTION_VERBS, filterServices, isFailed, serviceActions, type ServiceAction, type ServiceRow } from './rules';
import type { ToolProps } from '../shared/tool';
import { useListing, type ListingAnswer } from './useListing';

interface ActionAnswer {
  ok?: boolean;
  error?: string;
  needSudo?: boolean;
}

export function ServicesTool({ api, sessionId, head }: ToolProps) {
  const fetchRows = useCallback(() => api.workspace.services<ListingAnswer<ServiceRow>>(sessionId), [api, sessionId]);
  const { rows, note, error, setError, load } = useListing<ServiceRow>(fetchRows, 'Список служб недоступен');
  const [query, setQuery] = useState('');
  const [sudo, setSudo] = useState<{ name: string; action: ServiceAction } | null>(null);
  const [password, setPassword] = useState('');
  const run = async (name: string, action: ServiceAction, pw: string | null) => {
    try {
      const a = await api.workspace.serviceAction<ActionAnswer>(sessionId, name, action, pw);
      if (a?.ok) {
        setSudo(null);
        load();
        return;
      }
      if (a?.needSudo) setSudo({ name, action });
      else setSudo(null);
      setError(a?.error || `Служба ${name}: действие не удалось`);
    } catch (e) {
      setError(errorText(e) || `Служба ${name}: действие не удалось`);
    }
  };
  const ask = async (name: string, action: ServiceAction) => {
    if (!(await api.dialogs.confirm(`${ACTION_VERBS[action]} ${name}?`))) return;
    await run(name, action, null);
  };
  const shown = useMemo(() => filterServices(rows ?? [], query), [rows, query]);
  return (
    <div className="mon-tool" data-testid="tool-services">
      <div className="mon-head">
        <h3>Сервисы</h3>
        <input style={{ flex: 1 }} placeholder="Фильтр: имя, описание, статус…" value={query} onChange={(e) => setQuery(e.target.value)} />
        <button type="button" onClick={load}>Обновить</button>
        {head}
      </div>
      {error && <div className="mon-error" onClick={() => setError(null)} data-testid="services-error">{error}</div>}
      {note && <div className="mon-note">{note}</div>}
      {sudo && (
        <form
          className="mon-form"
          data-testid="sudo-form"
          onSubmit={(e) => {
            e.preventDefault();
            const pw = password;
            setPassword('');
            void run(sudo.name, sudo.action, pw);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              setSudo(null);
              setPassword('');
            }
          }}
        >
          <b>Пароль sudo</b>
          <input type="password" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="off" />
          <button type="submit">Выполнить</button>
          <button type="button" onClick={() => { setSudo(null); setPassword(''); }}>Отмена</button>
        </form>
      )}
      {rows === null ? (
        <div className="muted">Загрузка…</div>
      ) : shown.length === 0 ? (
        <div className="muted">Ничего не найдено.</div>
      ) : (
        <table className="mon-table">
          <thead>
            <tr><th>Имя</th><th>Active</th><th>Sub</th><th>Описание</th><th /></tr>
          </thead>
          <tbody>
            {shown.map((r) => (
              <tr key={r.name} className={isFailed(r) ? 'mon-danger' : undefined} data-service={r.name}>
                <td className="mono">{r.name}</td>
                <td className={r.active === 'active' ? 'mon-active' : undefined}>{r.active}</td>
                <td>{r.sub}</td>
                <td>{r.desc}</td>
                <td>
                  {serviceActions(r).map((a) => (
                    <button key={a} type="button" onClick={() => void ask(r.name, a)}>{ACTION_VERBS[a]}</button>
                  ))}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
