// "Новый сервер" / "Изменить сервер". Typed secrets stay in this form's state
// only until servers_save takes them.

import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import {
  buildRecord,
  formProblem,
  type FormField,
  checkTunnel,
  formFromRecord,
  makeTunnel,
  newForm,
  switchConnection,
  THRESHOLD_METRICS,
  type FormState,
} from './form';
import { describeTunnel, ENV_LABELS, ENVS, SWATCHES, type ConnectionKind, type ServerRecord } from './model';
import { DialogBox } from '../app/Modal';
import { Icon } from '../icons/Icon';

export interface FormPolicy {
  forbidSavedPasswords?: boolean;
  forbidLegacySshAlgorithms?: boolean;
}

interface AgentKey {
  fingerprint: string;
  comment?: string;
  algo?: string;
}

const KINDS: [ConnectionKind, string][] = [
  ['ssh', 'SSH'],
  ['serial', 'Последовательный порт (COM)'],
  ['telnet', 'Telnet'],
  ['raw', 'TCP без обработки'],
];

export function agentKeyLabel(k: AgentKey): string {
  return `${k.comment || k.algo || ''} · ${k.algo ?? ''} · ${k.fingerprint.slice(0, 24)}…`;
}

function uuid(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && 'randomUUID' in c) return c.randomUUID();
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (ch) => {
    const r = (Math.random() * 16) | 0;
    return (ch === 'x' ? r : (r & 0x3) | 0x8).toString(16);
  });
}

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <label className="form-field">
      <span className="form-field-label">{label}</span>
      {children}
    </label>
  );
}

export function ServerForm({
  api,
  server,
  servers,
  policy,
  onClose,
  onSaved,
}: {
  api: Api;
  server: ServerRecord | null;
  servers: ServerRecord[];
  policy: FormPolicy;
  onClose: () => void;
  onSaved: (id: string) => void;
}) {
  const [f, setF] = useState<FormState>(() => (server ? formFromRecord(server) : newForm()));
  const [error, setError] = useState<string | null>(null);
  const [bad, setBad] = useState<FormField | null>(null);
  const mark = (field: FormField) => (bad === field ? { 'aria-invalid': true as const, className: 'invalid' } : {});
  const [saving, setSaving] = useState(false);
  const [ports, setPorts] = useState<{ port: string; label?: string }[] | null>(null);
  const [agent, setAgent] = useState<{ state: 'idle' | 'reading' | 'ok' | 'failed'; keys: AgentKey[] }>({ state: 'idle', keys: [] });
  const [tunnel, setTunnel] = useState<null | { type: string; localPort: string; remoteHost: string; remotePort: string; error?: string }>(null);
  const set = (patch: Partial<FormState>) => setF((cur) => ({ ...cur, ...patch }));

  const readPorts = () =>
    api.serial.ports().then(
      (list) => setPorts(Array.isArray(list) ? (list as { port: string; label?: string }[]) : []),
      () => setPorts([]),
    );
  const readAgent = () => {
    setAgent((a) => ({ ...a, state: 'reading' }));
    api.agent.identities().then(
      (r) => {
        const a = r as { ok?: boolean; keys?: AgentKey[] };
        setAgent(a && a.ok !== false ? { state: 'ok', keys: Array.isArray(a.keys) ? a.keys : [] } : { state: 'failed', keys: [] });
      },
      () => setAgent({ state: 'failed', keys: [] }),
    );
  };
  useEffect(() => {
    if (f.connection === 'serial' && ports === null) void readPorts();
    if (f.connection === 'ssh' && f.authType === 'agent' && agent.state === 'idle') readAgent();
  }, [f.connection, f.authType]);

  const save = async () => {
    const problem = formProblem(f);
    setBad(problem?.field ?? null);
    if (problem) {
      setError(problem.text);
      // The refused field is marked and gets the focus, so the user sees which one.
      requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-testid="server-form"] [data-testid="f-${problem.field}"]`)?.focus());
      return;
    }
    setError(null);
    setSaving(true);
    try {
      const id = await api.servers.save(buildRecord(f, policy));
      // The secrets have been handed over; they do not stay in the page.
      setF((cur) => ({ ...cur, password: '', passphrase: '' }));
      onSaved(typeof id === 'string' ? id : f.id);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const editing = !!server;
  const jumpChoices = servers.filter((s) => s.id !== f.id && (s.connection ?? 'ssh') === 'ssh');
  const th = f.thresholds;

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <DialogBox onCancel={onClose} className="modal form" aria-label={editing ? 'Изменить сервер' : 'Новый сервер'} data-testid="server-form">
        <div className="modal-title">{editing ? 'Изменить сервер' : 'Новый сервер'}</div>
        <div className="form-body">
          <Field label="Название">
            <input data-testid="f-name" {...mark('name')} placeholder="Прод-сервер" value={f.name} onChange={(e) => set({ name: e.target.value })} />
          </Field>
          <Field label="Тип подключения">
            <select data-testid="f-connection" value={f.connection} onChange={(e) => setF((cur) => switchConnection(cur, e.target.value as ConnectionKind))}>
              {KINDS.map(([k, l]) => (
                <option key={k} value={k}>
                  {l}
                </option>
              ))}
            </select>
          </Field>
          {f.connection === 'serial' && (
            <>
              <Field label="COM-порт">
                <span className="row">
                  <select data-testid="f-serial-port" {...mark('serial-port')} value={f.serial.port} onChange={(e) => set({ serial: { ...f.serial, port: e.target.value } })}>
                    <option value="">- Выберите порт -</option>
                    {(ports ?? []).map((p) => (
                      <option key={p.port} value={p.port}>
                        {p.label || p.port}
                      </option>
                    ))}
                    {f.serial.port && !(ports ?? []).some((p) => p.port === f.serial.port) && (
                      <option value={f.serial.port}>{`${f.serial.port} (сейчас не подключён)`}</option>
                    )}
                  </select>
                  <button type="button" onClick={() => void readPorts()}>
                    Обновить
                  </button>
                </span>
                {ports !== null && ports.length === 0 && <span className="hint">Портов не найдено. Воткните переходник USB-UART или проверьте драйвер.</span>}
              </Field>
              <Field label="Скорость, бод">
                <input type="number" value={f.serial.baudRate} onChange={(e) => set({ serial: { ...f.serial, baudRate: Number(e.target.value) || 115200 } })} />
              </Field>
              <Field label="Биты данных">
                <select value={f.serial.dataBits} onChange={(e) => set({ serial: { ...f.serial, dataBits: Number(e.target.value) } })}>
                  {[5, 6, 7, 8].map((n) => (
                    <option key={n} value={n}>
                      {n}
                    </option>
                  ))}
                </select>
              </Field>
              <Field label="Стоп-биты">
                <select value={f.serial.stopBits} onChange={(e) => set({ serial: { ...f.serial, stopBits: Number(e.target.value) } })}>
                  {[1, 2].map((n) => (
                    <option key={n} value={n}>
                      {n}
                    </option>
                  ))}
                </select>
              </Field>
              <Field label="Чётность">
                <select value={f.serial.parity} onChange={(e) => set({ serial: { ...f.serial, parity: e.target.value } })}>
                  <option value="none">Нет</option>
                  <option value="even">Чётная</option>
                  <option value="odd">Нечётная</option>
                </select>
              </Field>
              <Field label="Управление потоком">
                <select value={f.serial.flowControl} onChange={(e) => set({ serial: { ...f.serial, flowControl: e.target.value } })}>
                  <option value="none">Нет</option>
                  <option value="hardware">RTS/CTS</option>
                  <option value="software">XON/XOFF</option>
                </select>
              </Field>
              <label className="check">
                <input type="checkbox" checked={f.serial.dtr} onChange={(e) => set({ serial: { ...f.serial, dtr: e.target.checked } })} /> Поднять DTR
              </label>
              <label className="check">
                <input type="checkbox" checked={f.serial.rts} onChange={(e) => set({ serial: { ...f.serial, rts: e.target.checked } })} /> Поднять RTS
              </label>
              <span className="hint">Обычная консоль сетевого железа - 9600 8N1. Платам на CH340 нужны DTR/RTS.</span>
            </>
          )}

          {f.connection !== 'serial' && (
            <>
              <Field label="Хост">
                <input data-testid="f-host" {...mark('host')} value={f.host} onChange={(e) => set({ host: e.target.value })} />
              </Field>
              <Field label="Порт">
                <input data-testid="f-port" {...mark('port')} value={f.port} onChange={(e) => set({ port: e.target.value })} />
              </Field>
            </>
          )}

          {f.connection === 'telnet' && (
            <>
              <Field label="Клавиша Enter отправляет">
                <select value={f.telnetEol} onChange={(e) => set({ telnetEol: e.target.value })}>
                  <option value="crlf">CR LF - по стандарту (подходит почти везде)</option>
                  <option value="cr-nul">CR NUL - если строки задваиваются</option>
                  <option value="cr">Только CR - для совсем упрямых железок</option>
                </select>
              </Field>
              <span className="hint">Логин и пароль спросит сама железка. Трафик telnet не шифруется.</span>
            </>
          )}
          {f.connection === 'raw' && <span className="hint">Байты идут в обе стороны без обработки. Для консольных серверов и текстовых протоколов.</span>}

          {f.connection === 'ssh' && (
            <>
              <Field label="Пользователь">
                <input data-testid="f-user" {...mark('user')} value={f.username} onChange={(e) => set({ username: e.target.value })} />
              </Field>
              <Field label="Аутентификация">
                <select data-testid="f-auth" value={f.authType} onChange={(e) => set({ authType: e.target.value as FormState['authType'] })}>
                  <option value="password">Пароль</option>
                  <option value="key">Приватный ключ</option>
                  <option value="agent">SSH-агент</option>
                </select>
              </Field>
              {f.authType === 'password' &&
                (policy.forbidSavedPasswords ? (
                  <span className="hint">Пароль не сохраняется - так требует политика администратора. Он спросится при подключении.</span>
                ) : (
                  <Field label="Пароль">
                    <input
                      type="password"
                      data-testid="f-password"
                      autoComplete="new-password"
                      placeholder={editing ? '•••••• (оставьте пустым, чтобы не менять)' : ''}
                      value={f.password}
                      onChange={(e) => set({ password: e.target.value })}
                    />
                  </Field>
                ))}
              {f.authType === 'key' && (
                <>
                  <Field label="Файл приватного ключа">
                    <span className="row">
                      <input data-testid="f-key" {...mark('key')} value={f.privateKeyPath} onChange={(e) => set({ privateKeyPath: e.target.value })} />
                      <button
                        type="button"
                        onClick={() =>
                          api.dialog.pickKey().then(
                            (p) => p && set({ privateKeyPath: p }),
                            (e) => setError(errorText(e)),
                          )
                        }
                      >
                        Обзор…
                      </button>
                    </span>
                  </Field>
                  {policy.forbidSavedPasswords ? (
                    <span className="hint">Парольная фраза не сохраняется - так требует политика администратора. Она спросится при подключении.</span>
                  ) : (
                    <Field label="Парольная фраза ключа (если есть)">
                      <input type="password" autoComplete="new-password" value={f.passphrase} onChange={(e) => set({ passphrase: e.target.value })} />
                    </Field>
                  )}
                </>
              )}
              {f.authType === 'agent' && (
                <Field label="Ключ из агента">
                  <span className="row">
                    <select value={f.agentKey} onChange={(e) => set({ agentKey: e.target.value })}>
                      <option value="">- Любой ключ из агента -</option>
                      {agent.keys.map((k) => (
                        <option key={k.fingerprint} value={k.fingerprint}>
                          {agentKeyLabel(k)}
                        </option>
                      ))}
                      {f.agentKey && !agent.keys.some((k) => k.fingerprint === f.agentKey) && (
                        <option value={f.agentKey}>{`${f.agentKey.slice(0, 24)}… (сейчас не в агенте)`}</option>
                      )}
                    </select>
                    <button type="button" onClick={readAgent} disabled={agent.state === 'reading'}>
                      {agent.state === 'reading' ? 'Читаю…' : 'Обновить'}
                    </button>
                  </span>
                  {agent.state === 'failed' && <span className="hint">SSH-агент недоступен</span>}
                  {agent.state === 'ok' && agent.keys.length === 0 && (
                    <span className="hint">
                      В агенте нет ключей. Добавьте: <code>ssh-add путь\к\ключу</code>
                    </span>
                  )}
                  {agent.state === 'ok' && agent.keys.length > 0 && !f.agentKey && (
                    <span className="hint">
                      Будут перебираться все ключи подряд. Если на сервере ограничен <code>MaxAuthTries</code>, выберите конкретный ключ.
                    </span>
                  )}
                </Field>
              )}
              <Field label="Подключаться через (jump host / бастион)">
                <select value={f.proxyJump} onChange={(e) => set({ proxyJump: e.target.value })}>
                  <option value="">- Прямое подключение -</option>
                  {jumpChoices.map((s) => (
                    <option key={s.id} value={s.id}>
                      {s.name}
                    </option>
                  ))}
                </select>
              </Field>
              <Field label="Прокси-команда (вместо прямого подключения)">
                <input placeholder="cloudflared access ssh --hostname %h" value={f.proxyCommand} onChange={(e) => set({ proxyCommand: e.target.value })} />
                {f.proxyJump ? (
                  <span className="hint">Не используется: выбран jump-хост.</span>
                ) : (
                  f.proxyCommand && (
                    <span className="hint">
                      Подстановки: <code>%h</code> - хост, <code>%p</code> - порт, <code>%r</code> - пользователь. Программа запускается на этом компьютере.
                    </span>
                  )
                )}
              </Field>
              <label className="check">
                <input type="checkbox" checked={f.sshCompression} onChange={(e) => set({ sshCompression: e.target.checked })} /> Сжимать трафик (zlib) - для медленного канала
              </label>
              {policy.forbidLegacySshAlgorithms ? (
                <span className="hint">Запрещено политикой администратора: устаревшие алгоритмы не предлагаются.</span>
              ) : (
                <>
                  <label className="check">
                    <input type="checkbox" checked={f.sshLegacyAlgos} onChange={(e) => set({ sshLegacyAlgos: e.target.checked })} /> Разрешить устаревшие алгоритмы (старые коммутаторы и
                    прошивки)
                  </label>
                  {f.sshLegacyAlgos && (
                    <span className="hint">
                      Добавит <code>diffie-hellman-group1-sha1</code>, CBC-шифры, <code>3des-cbc</code> и <code>HMAC-SHA1</code> в конец списка. RSA-ключи и RSA host-key algorithms
                      временно отключены до исправления уязвимости; для подключения к серверам с единственным RSA host key пока используйте другой клиент.
                    </span>
                  )}
                </>
              )}
              <Field label="Команда при подключении (выполнится после открытия shell)">
                <input value={f.executeOnConnect} onChange={(e) => set({ executeOnConnect: e.target.value })} />
              </Field>
              <label className="check">
                <input type="checkbox" checked={f.agentForward} onChange={(e) => set({ agentForward: e.target.checked })} /> Пробрасывать SSH-агент на сервер (agent forwarding)
              </label>
              <label className="check">
                <input type="checkbox" data-testid="f-own-thresholds" checked={f.ownThresholds} onChange={(e) => set({ ownThresholds: e.target.checked })} /> Свои пороги обзора
                для этого сервера
              </label>
              {f.ownThresholds && (
                <div className="thresholds">
                  {THRESHOLD_METRICS.map((m) => (
                    <div key={m.key} className="threshold-row">
                      <span>{m.label}</span>
                      <input
                        inputMode="decimal"
                        data-testid={`f-th-${m.key}-warn`}
                        value={th[m.key].warn}
                        onChange={(e) => set({ thresholds: { ...th, [m.key]: { ...th[m.key], warn: e.target.value } } })}
                      />
                      <input
                        inputMode="decimal"
                        data-testid={`f-th-${m.key}-bad`}
                        value={th[m.key].bad}
                        onChange={(e) => set({ thresholds: { ...th, [m.key]: { ...th[m.key], bad: e.target.value } } })}
                      />
                    </div>
                  ))}
                </div>
              )}
              <div className="form-field">
                <span className="form-field-label">Туннели при подключении</span>
                {f.tunnels.map((t) => (
                  <span key={t.id} className="row tunnel">
                    <span>{describeTunnel(t)}</span>
                    <button type="button" aria-label="Удалить туннель" onClick={() => set({ tunnels: f.tunnels.filter((x) => x.id !== t.id) })}>
                      <Icon name="close" />
                    </button>
                  </span>
                ))}
                <button type="button" onClick={() => setTunnel({ type: 'local', localPort: '', remoteHost: '', remotePort: '' })}>
                  + Добавить
                </button>
              </div>
            </>
          )}

          {/* Where the server is comes first; how it is filed and marked follows. */}
          <Field label="Группа">
            <input data-testid="f-group" value={f.group} onChange={(e) => set({ group: e.target.value })} />
          </Field>
          <Field label="Теги">
            <input data-testid="f-tags" value={f.tags} onChange={(e) => set({ tags: e.target.value })} />
            <span className="hint">Через запятую. В поиске: «tag:web», «env:prod», «fav».</span>
          </Field>
          <Field label="Среда">
            <select data-testid="f-env" value={f.env} onChange={(e) => set({ env: e.target.value })}>
              <option value="">Не указана</option>
              {ENVS.map((e) => (
                <option key={e} value={e}>
                  {ENV_LABELS[e]}
                </option>
              ))}
            </select>
          </Field>
          <label className="check">
            <input type="checkbox" data-testid="f-favorite" checked={f.favorite} onChange={(e) => set({ favorite: e.target.checked })} /> В избранном
          </label>
          <Field label="Цвет">
            <span className="swatches">
              {SWATCHES.map((c) => (
                <button key={c} type="button" className={`swatch${f.color.toLowerCase() === c ? ' on' : ''}`} style={{ background: c }} aria-label={c} onClick={() => set({ color: c })} />
              ))}
              <input type="color" value={/^#[0-9a-fA-F]{6}$/.test(f.color) ? f.color.toLowerCase() : SWATCHES[0]} onChange={(e) => set({ color: e.target.value })} />
              <input data-testid="f-color" {...mark('color')} className="color-text" value={f.color} onChange={(e) => set({ color: e.target.value })} />
            </span>
          </Field>
        </div>
        {error && (
          <div className="error" data-testid="form-error">
            {error}
          </div>
        )}
        <div className="modal-actions">
          <button type="button" onClick={onClose}>
            Отмена
          </button>
          <button type="button" className="primary" data-testid="f-save" disabled={saving} onClick={() => void save()}>
            Сохранить
          </button>
        </div>
      </DialogBox>
      {tunnel && (
        <div className="modal-backdrop">
          <DialogBox onCancel={() => setTunnel(null)} className="modal small" aria-label="Туннель">
            <Field label="Тип">
              <select value={tunnel.type} onChange={(e) => setTunnel({ ...tunnel, type: e.target.value })}>
                <option value="local">Local (-L) - локал → удалённый</option>
                <option value="remote">Remote (-R) - сервер → локал</option>
                <option value="dynamic">Dynamic SOCKS5 (-D)</option>
              </select>
            </Field>
            <Field label="Локальный порт">
              <input value={tunnel.localPort} onChange={(e) => setTunnel({ ...tunnel, localPort: e.target.value })} />
            </Field>
            {tunnel.type === 'local' && (
              <Field label="Удалённый хост">
                <input placeholder="localhost" value={tunnel.remoteHost} onChange={(e) => setTunnel({ ...tunnel, remoteHost: e.target.value })} />
              </Field>
            )}
            {tunnel.type !== 'dynamic' && (
              <Field label="Порт на сервере">
                <input value={tunnel.remotePort} onChange={(e) => setTunnel({ ...tunnel, remotePort: e.target.value })} />
              </Field>
            )}
            {tunnel.error && <div className="error">{tunnel.error}</div>}
            <div className="modal-actions">
              <button type="button" onClick={() => setTunnel(null)}>
                Отмена
              </button>
              <button
                type="button"
                className="primary"
                onClick={() => {
                  const problem = checkTunnel(tunnel);
                  if (problem) setTunnel({ ...tunnel, error: problem });
                  else {
                    set({ tunnels: [...f.tunnels, makeTunnel(uuid(), tunnel)] });
                    setTunnel(null);
                  }
                }}
              >
                OK
              </button>
            </div>
          </DialogBox>
        </div>
      )}
    </div>
  );
}
