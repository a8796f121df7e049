// The "Утилиты" panel: pick a tool, fill its fields, run it here or on a connected
// session's server, and read the verdict; the raw answer is always one click away.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { DiffCard, type SessionChoice } from '../editor/DiffCard';
import * as R from './rules';
import './tools.css';

type Fields = Record<string, string>;
const INITIAL: Fields = {
  portHost: '127.0.0.1', port: '22', scanHost: '127.0.0.1', scanFrom: '1', scanTo: '1024', traceHost: '1.1.1.1', hops: '15',
  url: 'https://example.com/', method: 'GET', dnsName: 'example.com', tlsHost: 'example.com', tlsPort: '443',
  ldapUrl: 'ldap://127.0.0.1:389', bindDn: '', password: '', ldapBase: '', filter: '(objectClass=*)',
  subnet: '192.168.0.0/24', algo: 'sha256', text: '', token: '',
};
const SERVER_TOOLS: R.ToolId[] = ['port', 'scan', 'trace', 'http', 'dns'];
const BUTTONS: Record<string, [string, string, string]> = {
  port: ['Проверить TCP', 'Проверить TCP с сервера', 'Проверяю…'],
  scan: ['Просмотреть', 'Просмотреть с сервера', 'Смотрю…'],
  trace: ['Построить маршрут', 'Построить с сервера', 'Строю маршрут…'],
  http: ['Запросить', 'Запросить с сервера', 'Запрашиваю…'],
  dns: ['Разрешить', 'Разрешить с сервера', 'Разрешаю…'],
  tls: ['Получить сертификат', '', 'Получаю…'],
  ldap: ['Найти', '', 'Спрашиваю каталог…'],
  subnet: ['Посчитать', '', 'Считаю…'],
  hash: ['Вычислить', '', 'Считаю…'],
  jwt: ['Разобрать', '', 'Разбираю…'],
};
const NOTES: Partial<Record<R.ToolId, string>> = {
  scan: 'До 1024 портов за раз. С сервера проверка идёт медленнее.',
  trace: 'Маршрут строят системные программы трассировки; на сервере их может не быть.',
  http: 'С этой машины видна вся цепочка переадресаций, с сервера - только итог.',
  ldap: 'Запрос идёт с этой машины. Показываются первые 50 записей.',
};

function Field(p: { label: string; k: string; f: Fields; set: (k: string, v: string) => void; placeholder?: string; type?: string; wide?: boolean; error?: string }) {
  return (
    <label className={p.wide ? 'tools-field tools-field-wide' : 'tools-field'}>
      <span>{p.label}</span>
      <input
        data-testid={`tools-${p.k}`}
        type={p.type ?? 'text'}
        value={p.f[p.k]}
        placeholder={p.placeholder}
        aria-invalid={p.error ? true : undefined}
        onChange={(e) => p.set(p.k, e.target.value)}
      />
      {p.error && (
        <span className="field-error" role="alert" data-testid={`tools-${p.k}-error`}>
          {p.error}
        </span>
      )}
    </label>
  );
}

function Result({ r, api }: { r: R.Rendered; api: Api }) {
  const [copied, setCopied] = useState('');
  return (
    <div className="tools-result" data-testid="tools-result">
      {r.verdict && (
        <div className={`tools-verdict tools-${r.verdict.tone}`} data-testid="tools-verdict">
          {r.verdict.text}
        </div>
      )}
      {r.rows.length > 0 && (
        <table className="tools-rows">
          <tbody>
            {r.rows.map((row, i) => (
              <tr key={i}>
                <th>{row.label}</th>
                <td>
                  <span className="tools-value">{row.value}</span>
                  {row.copy && (
                    <button type="button" data-testid="tools-copy" onClick={() => void api.clipboard.write(row.value).then(() => setCopied(row.value))}>
                      {copied === row.value ? 'Скопировано' : 'Скопировать'}
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {r.sections.map((s, i) => (
        <section key={i} className="tools-section">
          <div className="tools-section-title">{s.title}</div>
          {s.rows && (
            <table className="tools-rows">
              <tbody>
                {s.rows.map((row, j) => (
                  <tr key={j}>
                    <th>{row.label}</th>
                    <td>{row.value}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {s.table && (
            <table className="tools-table">
              <thead>
                <tr>{s.table.head.map((h) => <th key={h}>{h}</th>)}</tr>
              </thead>
              <tbody>
                {s.table.rows.map((row, j) => (
                  <tr key={j}>{row.map((c, k) => <td key={k}>{c}</td>)}</tr>
                ))}
              </tbody>
            </table>
          )}
          {s.text !== undefined && <pre className="tools-text">{s.text}</pre>}
        </section>
      ))}
      {r.note && <div className="tools-note muted">{r.note}</div>}
      <details className="tools-raw">
        <summary>Подробно</summary>
        <pre>{r.raw}</pre>
      </details>
    </div>
  );
}

export function ToolsPanel({ api, sessions, sessionId, openedSeq }: { api: Api; sessions: SessionChoice[]; sessionId?: string; openedSeq?: number }) {
  const [tool, setTool] = useState<R.ToolId>('port');
  const [f, setF] = useState<Fields>(INITIAL);
  const [source, setSource] = useState(() => R.preselectedSource(sessionId, sessions, ''));
  // Asked for again from a session's pane: that session becomes the source.
  useEffect(() => {
    setSource((cur) => R.preselectedSource(sessionId, sessions, cur));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openedSeq]);
  const [busy, setBusy] = useState(false);
  const [out, setOut] = useState<{ r?: R.Rendered; error?: string } | null>(null);
  const gate = useRef(new R.RunGate());
  const set = (k: string, v: string) => setF((x) => ({ ...x, [k]: v }));
  const server = SERVER_TOOLS.includes(tool) && sessions.some((s) => s.sessionId === source) ? source : '';
  const numbers = R.toolNumbers(tool, f);
  const problems = numbers.errors;
  const n = (k: string) => numbers.values[k];

  const call = (): Promise<unknown> => {
    const t = api.tools;
    switch (tool) {
      case 'port': return server ? t.portTestOn(server, f.portHost, n('port')) : t.portTest(f.portHost, n('port'));
      case 'scan': return server ? t.portScanOn(server, f.scanHost, n('scanFrom'), n('scanTo')) : t.portScan(f.scanHost, n('scanFrom'), n('scanTo'));
      case 'trace': return server ? t.traceOn(server, f.traceHost, n('hops')) : t.trace(f.traceHost, n('hops'));
      case 'http': return server ? t.httpOn(server, f.url, f.method) : t.http(f.url, f.method);
      case 'dns': return server ? t.dnsOn(server, f.dnsName) : t.dns(f.dnsName);
      case 'tls': return t.tlsCert(f.tlsHost, n('tlsPort'));
      case 'ldap': return t.ldap({ url: f.ldapUrl, bindDn: f.bindDn, password: f.password, base: f.ldapBase, filter: f.filter });
      case 'subnet': return t.subnet(f.subnet);
      case 'hash': return t.hash(f.algo, f.text);
      default: return t.jwt(f.token);
    }
  };
  const run = async () => {
    if (tool === 'diff' || Object.keys(problems).length > 0) return;
    const id = gate.current.start();
    setBusy(true);
    setOut(null);
    try {
      const answer = await call();
      if (gate.current.current(id)) setOut({ r: R.RENDER[tool](answer) });
    } catch (e) {
      if (gate.current.current(id)) setOut({ error: errorText(e) });
    } finally {
      if (gate.current.current(id)) setBusy(false);
    }
  };

  let fields: ReactNode = null;
  switch (tool) {
    case 'port': fields = <><Field label="Хост" k="portHost" f={f} set={set} placeholder="host или host:port" /><Field label="Порт" k="port" f={f} set={set} error={problems.port} /></>; break;
    case 'scan': fields = <><Field label="Хост" k="scanHost" f={f} set={set} /><Field label="С порта" k="scanFrom" f={f} set={set} error={problems.scanFrom} /><Field label="По порт" k="scanTo" f={f} set={set} error={problems.scanTo} /></>; break;
    case 'trace': fields = <><Field label="Хост" k="traceHost" f={f} set={set} /><Field label="Узлов" k="hops" f={f} set={set} error={problems.hops} /></>; break;
    case 'http':
      fields = (
        <>
          <Field label="Адрес" k="url" f={f} set={set} wide />
          <label className="tools-field">
            <span>Метод</span>
            <select data-testid="tools-method" value={f.method} onChange={(e) => set('method', e.target.value)}>
              <option>GET</option>
              <option>HEAD</option>
            </select>
          </label>
        </>
      );
      break;
    case 'dns': fields = <Field label="Имя" k="dnsName" f={f} set={set} />; break;
    case 'tls': fields = <><Field label="Хост" k="tlsHost" f={f} set={set} /><Field label="Порт" k="tlsPort" f={f} set={set} error={problems.tlsPort} /></>; break;
    case 'ldap':
      fields = (
        <>
          <Field label="Адрес каталога" k="ldapUrl" f={f} set={set} wide />
          <Field label="Учётная запись (пусто - анонимно)" k="bindDn" f={f} set={set} wide />
          <Field label="Пароль" k="password" f={f} set={set} type="password" />
          <Field label="Откуда искать" k="ldapBase" f={f} set={set} />
          <Field label="Условие" k="filter" f={f} set={set} />
        </>
      );
      break;
    case 'subnet': fields = <Field label="CIDR или «IP маска»" k="subnet" f={f} set={set} />; break;
    case 'hash':
      fields = (
        <>
          <label className="tools-field">
            <span>Алгоритм</span>
            <select data-testid="tools-algo" value={f.algo} onChange={(e) => set('algo', e.target.value)}>
              {['md5', 'sha1', 'sha256', 'sha512'].map((a) => <option key={a}>{a}</option>)}
            </select>
          </label>
          <label className="tools-field tools-field-wide">
            <span>Текст</span>
            <textarea data-testid="tools-text" value={f.text} onChange={(e) => set('text', e.target.value)} />
          </label>
        </>
      );
      break;
    case 'jwt':
      fields = (
        <label className="tools-field tools-field-wide">
          <span>JWT (без проверки подписи)</span>
          <textarea data-testid="tools-token" value={f.token} onChange={(e) => set('token', e.target.value)} />
        </label>
      );
      break;
  }
  const labels = BUTTONS[tool];
  return (
    <div className="tools-panel" data-testid="tools-panel">
      <nav className="tools-list">
        {R.TOOLS.map((t) => (
          <button
            key={t.id}
            type="button"
            data-testid={`tools-pick-${t.id}`}
            className={t.id === tool ? 'tools-pick active' : 'tools-pick'}
            title={t.hint}
            onClick={() => {
              setTool(t.id);
              setOut(null);
              gate.current.start();
              setBusy(false);
            }}
          >
            <span>{t.label}</span>
            <small className="muted">{t.hint}</small>
          </button>
        ))}
      </nav>
      <div className="tools-body">
        {tool === 'diff' ? (
          <DiffCard api={api} sessions={sessions} />
        ) : (
          <>
            {SERVER_TOOLS.includes(tool) && (
              <label className="tools-field tools-source">
                <span>Откуда</span>
                {sessions.length ? (
                  <select data-testid="tools-source" value={server} onChange={(e) => setSource(e.target.value)}>
                    <option value="">с этой машины</option>
                    {sessions.map((s) => (
                      <option key={s.sessionId} value={s.sessionId}>
                        с сервера: {s.title}
                      </option>
                    ))}
                  </select>
                ) : (
                  <span className="muted">Подключитесь к серверу, чтобы спросить и его тоже</span>
                )}
              </label>
            )}
            <form
              className="tools-form"
              onSubmit={(e) => {
                e.preventDefault();
                void run();
              }}
            >
              {fields}
              <button type="submit" data-testid="tools-run" disabled={busy || Object.keys(problems).length > 0}>
                {busy ? labels[2] : server ? labels[1] : labels[0]}
              </button>
            </form>
            {NOTES[tool] && <div className="muted tools-hint">{NOTES[tool]}</div>}
            {out?.error && (
              <div className="tools-verdict tools-bad" data-testid="tools-error">
                {out.error}
              </div>
            )}
            {out?.r && <Result r={out.r} api={api} />}
          </>
        )}
      </div>
    </div>
  );
}
