// The "Базы данных" tool: connect a console through the session, run one text at a
// time, page the result. The rules live in rules.ts; this only paints and calls.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge/errors';
import type { ToolProps } from '../shared/tool';
import {
  KINDS,
  KIND_ORDER,
  cellShown,
  confirmText,
  destructiveWarning,
  footerText,
  forgetState,
  formHint,
  goneText,
  headText,
  initialForm,
  keepState,
  keptState,
  portProblem,
  openParams,
  pageOf,
  setTip,
  withKind,
  type ConsoleState,
  type DbInfo,
  type DbKind,
  type QueryResult,
} from './rules';
import './db.css';
import { failed } from '../app/notice';

const fresh = (): ConsoleState => ({ info: null, form: initialForm(), text: '', result: null, set: 0, page: 0 });

export function DatabasesTool({ api, sessionId, head }: ToolProps) {
  const [st, setSt] = useState<ConsoleState>(() => keptState(sessionId) ?? fresh());
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [connecting, setConnecting] = useState(false);
  const [running, setRunning] = useState(false);
  const [stopping, setStopping] = useState(false);
  const alive = useRef(true);

  // Every change is kept for the session, so another tool and back finds it again.
  const update = (f: (s: ConsoleState) => ConsoleState) =>
    setSt((s) => {
      const n = f(s);
      keepState(sessionId, n);
      return n;
    });

  useEffect(() => {
    alive.current = true;
    if (!keptState(sessionId)) {
      api.db.current<DbInfo | null>(sessionId).then(
        (info) => {
          if (alive.current && info && typeof info === 'object')
            update((s) => ({ ...s, info, form: { ...s.form, kind: info.kind, host: info.kind === 'sqlite' ? s.form.host : info.host, port: String(info.port ?? ''), user: '', database: '' } }));
        },
        () => {},
      );
    }
    return () => {
      alive.current = false;
    };
  }, [api, sessionId]);

  const connect = async () => {
    // A port with a letter in it is refused beside its field, not read as other digits.
    if (st.form.kind !== 'sqlite' && portProblem(st.form)) return;
    setConnecting(true);
    setError('');
    try {
      const info = await api.db.open<DbInfo>(sessionId, openParams(st.form, password));
      setPassword('');
      update((s) => ({ ...s, info, result: null, set: 0, page: 0 }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setConnecting(false);
    }
  };

  const disconnect = () => {
    if (st.info) void api.db.close(st.info.id).catch(() => {});
    forgetState(sessionId);
    setSt((s) => ({ ...fresh(), form: s.form }));
    setError('');
  };

  const run = async (raw: string) => {
    const text = raw.trim();
    const info = st.info;
    if (!text || !info || running) return;
    const warning = destructiveWarning(text);
    if (warning && !(await api.dialogs.confirm(confirmText(warning)))) return;
    setRunning(true);
    setStopping(false);
    setError('');
    try {
      const result = await api.db.query<QueryResult>(info.id, text);
      update((s) => ({ ...s, result, set: result.shown ?? 0, page: 0 }));
    } catch (e) {
      const msg = errorText(e);
      const gone = goneText(msg);
      if (gone) {
        forgetState(sessionId);
        setSt((s) => ({ ...fresh(), form: s.form, text: s.text }));
        setError(gone);
      } else {
        update((s) => ({ ...s, result: null }));
        setError(msg);
      }
    } finally {
      setRunning(false);
      setStopping(false);
    }
  };

  const stop = () => {
    if (!st.info || stopping) return;
    setStopping(true);
    void api.db.cancel(st.info.id).catch(failed('Не удалось отменить запрос'));
  };

  const kind = st.form.kind;
  const k = KINDS[kind];

  if (!st.info) {
    const f = st.form;
    const set = (patch: Partial<typeof f>) => update((s) => ({ ...s, form: { ...s.form, ...patch } }));
    return (
      <div className="mon-tool db-tool" data-testid="tool-databases">
        <div className="mon-head">
          <h3>Базы данных</h3>
          <span className="spacer" />
          {head}
        </div>
        <form
          className="db-form"
          onSubmit={(e) => {
            e.preventDefault();
            void connect();
          }}
        >
          <label>
            База
            <select data-testid="db-kind" value={kind} onChange={(e) => update((s) => ({ ...s, form: withKind(s.form, e.target.value as DbKind) }))}>
              {KIND_ORDER.map((x) => (
                <option key={x} value={x}>{KINDS[x].label}</option>
              ))}
            </select>
          </label>
          {kind !== 'sqlite' && (
            <>
              <label>
                Адрес на сервере
                <input data-testid="db-host" value={f.host} onChange={(e) => set({ host: e.target.value })} />
              </label>
              <label>
                Порт
                <input
                  data-testid="db-port"
                  value={f.port}
                  placeholder={String(k.port ?? '')}
                  inputMode="numeric"
                  aria-invalid={portProblem(f) ? true : undefined}
                  onChange={(e) => set({ port: e.target.value })}
                />
                {portProblem(f) && (
                  <span className="field-error" role="alert" data-testid="db-port-error">
                    {portProblem(f)}
                  </span>
                )}
              </label>
              <label>
                Пользователь
                <input data-testid="db-user" value={f.user} onChange={(e) => set({ user: e.target.value })} />
              </label>
              <label>
                Пароль
                <input data-testid="db-password" type="password" value={password} onChange={(e) => setPassword(e.target.value)} />
              </label>
              {kind === 'mysql' && (
                <label className="db-check" title="Пароль открытым текстом, зашифрованный ключом, который прислал сам сервер, или старым способом mysql_old_password: только для своего сервера на надёжном пути">
                  <input data-testid="db-insecure-login" type="checkbox" checked={!!f.insecureLogin} onChange={(e) => set({ insecureLogin: e.target.checked })} />
                  Разрешить небезопасный вход
                </label>
              )}
            </>
          )}
          <label>
            {k.last}
            <input data-testid="db-database" value={f.database} placeholder={k.lastPlaceholder} onChange={(e) => set({ database: e.target.value })} />
          </label>
          <div className="muted db-hint">{formHint(kind)}</div>
          <button type="submit" data-testid="db-connect" disabled={connecting}>
            {connecting ? 'Подключение…' : 'Подключиться'}
          </button>
          {error && <div className="mon-error" data-testid="db-error">{error}</div>}
        </form>
      </div>
    );
  }

  const result = st.result;
  const shown = result?.sets?.[st.set];
  const paged = shown ? pageOf(shown.rows, st.page) : null;
  return (
    <div className="mon-tool db-tool" data-testid="tool-databases">
      <div className="mon-head">
        <h3 data-testid="db-head" data-console={st.info.id}>{headText(st.info)}</h3>
        <span className="spacer" />
        <button type="button" data-testid="db-disconnect" onClick={disconnect}>Отключиться</button>
        {head}
      </div>
      <div className="db-quick">
        {KINDS[st.info.kind].quick.map(([label, text]) => (
          <button key={label} type="button" disabled={running} onClick={() => void run(text)}>{label}</button>
        ))}
      </div>
      <textarea
        data-testid="db-editor"
        className="db-editor mono"
        value={st.text}
        placeholder={KINDS[st.info.kind].editor}
        onChange={(e) => {
          const text = e.target.value;
          update((s) => ({ ...s, text }));
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void run(st.text);
          }
        }}
      />
      <div className="db-actions">
        <button type="button" data-testid="db-run" disabled={running} onClick={() => void run(st.text)}>
          {running ? 'Выполняется…' : 'Выполнить (Ctrl+Enter)'}
        </button>
        {running && (
          <button type="button" data-testid="db-stop" disabled={stopping} onClick={stop}>
            {stopping ? 'Останавливаю…' : 'Остановить'}
          </button>
        )}
      </div>
      {error && <div className="mon-error" data-testid="db-error">{error}</div>}
      {result && (
        <div className="db-result" data-testid="db-result">
          {result.sets.length > 1 && (
            <div className="db-sets">
              {result.sets.map((s, i) => (
                <button key={i} type="button" className={i === st.set ? 'on' : ''} title={setTip(s)} data-testid="db-set" onClick={() => update((x) => ({ ...x, set: i, page: 0 }))}>
                  набор {i + 1}
                </button>
              ))}
            </div>
          )}
          {shown && shown.rows.length > 0 && paged ? (
            <>
              <div className="db-table-wrap">
                <table className="mon-table db-table" data-testid="db-table">
                  <thead>
                    <tr>{shown.columns.map((c) => <th key={c}>{c}</th>)}</tr>
                  </thead>
                  <tbody>
                    {paged.rows.map((row, i) => (
                      <tr key={i} data-testid="db-row">
                        {shown.columns.map((c) => {
                          const cell = cellShown(row[c]);
                          return <td key={c} className={cell.isNull ? 'db-null' : undefined}>{cell.text}</td>;
                        })}
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
              {paged.pages > 1 && (
                <div className="db-pager">
                  <button type="button" data-testid="db-prev" disabled={paged.page === 0} onClick={() => update((x) => ({ ...x, page: x.page - 1 }))}>‹</button>
                  <span data-testid="db-page">{paged.label}</span>
                  <button type="button" data-testid="db-next" disabled={paged.page >= paged.pages - 1} onClick={() => update((x) => ({ ...x, page: x.page + 1 }))}>›</button>
                </div>
              )}
            </>
          ) : (
            <div className="muted">Строк нет</div>
          )}
          <div className="muted db-footer" data-testid="db-footer">{footerText(result, shown)}</div>
        </div>
      )}
    </div>
  );
}
