// "Задачи": saved tasks edited, run for real or as a dry run with progress per server
// and step, and their run history. The rules live in rules.ts; this only paints.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { onePath } from '../bridge/dialogs';
import { DialogBox } from '../app/Modal';
import { NumberField } from '../app/NumberField';
import './tasks.css';
import { pickerServer, pickMode, type PickServer } from './picker';
import { RemotePicker } from './RemotePicker';
import { connectionOf, type ServerRecord } from '../servers/model';
import {
  STEP_NUMBERS,
  applyProgress,
  askedVariables,
  BUILTINS,
  CHECK_LABELS,
  CHECK_PLACEHOLDERS,
  checkTask,
  CONCURRENCY_CHOICES,
  confirmRunText,
  defaultStepName,
  exportMessage,
  historyLine,
  historyOf,
  importMessage,
  initialRunValues,
  KIND_LABELS,
  listEntryText,
  newId,
  newStep,
  newTask,
  runLine,
  runRequest,
  runServers,
  secretsFilled,
  SERVER_STATE_WORDS,
  stepLine,
  TEMPLATES,
  templateNote,
  viewOfRecord,
  WHEN_LABELS,
  type Check,
  type ProgressEvent,
  type RunRecord,
  type ServerView,
  type Step,
  type StepKind,
  type Task,
  type When,
} from './rules';

type Ask = { dryRun: boolean; values: Record<string, string> };

function normalise(raw: unknown): Task {
  const t = (raw ?? {}) as Partial<Task>;
  return {
    ...newTask(),
    ...t,
    steps: Array.isArray(t.steps) ? t.steps.map((s) => ({ ...s, id: s.id ?? newId() })) : [],
    serverIds: Array.isArray(t.serverIds) ? t.serverIds : [],
    variables: Array.isArray(t.variables) ? t.variables : [],
    profiles: Array.isArray(t.profiles) ? t.profiles.map((p) => ({ name: p.name ?? '', serverIds: p.serverIds ?? [], values: p.values ?? {} })) : [],
    concurrency: typeof t.concurrency === 'number' ? t.concurrency : 4,
  };
}

const FIX_NUMBERS_NOTE = 'Исправьте отмеченные поля: в них не число или оно вне допустимого';

function StepFields({
  step,
  onChange,
  pickLocal,
  remoteServer,
  pickRemote,
  numberField,
}: {
  step: Step;
  onChange: (s: Step) => void;
  numberField: (key: (typeof STEP_NUMBERS)[number]['key'], label: string, fallback?: number) => ReactNode;
  pickLocal: (directory: boolean) => Promise<string | null>;
  remoteServer: PickServer | null;
  pickRemote: () => void;
}) {
  const pick = async (directory: boolean) => {
    const path = await pickLocal(directory);
    if (path !== null) onChange({ ...step, localPath: path });
  };
  const field = (key: keyof Step, label: string, placeholder = '') => (
    <label className="task-field">
      <span>{label}</span>
      <input data-testid={`step-${String(key)}`} value={String(step[key] ?? '')} placeholder={placeholder} onChange={(e) => onChange({ ...step, [key]: e.target.value })} />
      {key === 'remotePath' && (
        <button
          type="button"
          data-testid="step-pick-remote"
          disabled={remoteServer === null}
          title={remoteServer ? remoteServer.name : 'Отметьте сервер задачи'}
          onClick={(e) => {
            e.preventDefault();
            pickRemote();
          }}
        >
          Выбрать файл на сервере
        </button>
      )}
    </label>
  );
  switch (step.kind) {
    case 'command':
      return field('command', 'Команда', 'apt-get update && apt-get -y upgrade');
    case 'upload':
      return (
        <>
          {field('localPath', 'Что залить (файл или папка)')}
          <div className="task-pick">
            <button data-testid="step-pick-folder" onClick={() => void pick(true)}>
              Папка…
            </button>
            <button data-testid="step-pick-file" onClick={() => void pick(false)}>
              Файл…
            </button>
          </div>
          {field('remotePath', 'В каталог на сервере', '/var/www')}
        </>
      );
    case 'download':
      return (
        <>
          {field('remotePath', 'Что скачать с сервера (файл или папка)', '/var/log/nginx')}
          {field('localPath', 'В свою папку')}
          <div className="muted">С нескольких серверов - по подпапкам с именами серверов.</div>
        </>
      );
    case 'sync':
      return (
        <>
          {field('localPath', 'Своя папка')}
          {field('remotePath', 'Папка на сервере', '/var/www/site')}
          <label>
            <input type="checkbox" checked={step.includeRemoteNewer === true} onChange={(e) => onChange({ ...step, includeRemoteNewer: e.target.checked })} />
            Заливать и файлы, которые на сервере новее - правка на сервере будет затёрта
          </label>
        </>
      );
    case 'service':
    case 'docker': {
      const actions = step.kind === 'service' ? ['start', 'stop', 'restart'] : ['start', 'stop', 'restart', 'remove'];
      return (
        <>
          {step.kind === 'service' ? field('service', 'Служба', 'nginx') : field('container', 'Контейнер', 'web')}
          <select data-testid="step-action" value={step.action ?? 'restart'} onChange={(e) => onChange({ ...step, action: e.target.value })}>
            {actions.map((a) => (
              <option key={a} value={a}>
                {a}
              </option>
            ))}
          </select>
        </>
      );
    }
    case 'healthcheck': {
      const check = step.check ?? 'http';
      return (
        <>
          <select data-testid="step-check" value={check} onChange={(e) => onChange({ ...step, check: e.target.value as Check })}>
            {(Object.keys(CHECK_LABELS) as Check[]).map((c) => (
              <option key={c} value={c}>
                {CHECK_LABELS[c]}
              </option>
            ))}
          </select>
          {field('target', 'Что проверять', CHECK_PLACEHOLDERS[check])}
          {numberField('attempts', 'Попыток', 3)}
          {numberField('intervalSec', 'Пауза, с', 5)}
          <div className="muted">Проверка идёт с самого сервера: адрес - такой, каким его видит сервер.</div>
        </>
      );
    }
  }
}

function ProgressView({ view }: { view: ServerView[] }) {
  return (
    <div className="task-progress" data-testid="task-progress">
      {view.map((s) => (
        <details key={s.serverId} open={view.length === 1} data-testid="task-server">
          <summary>
            {s.name} - <span data-testid="task-server-state">{SERVER_STATE_WORDS[s.state] ?? s.state}</span>
          </summary>
          {s.error && <div className="error">{s.error}</div>}
          {s.steps.map((st) => (
            <div key={st.index} data-testid="task-step" data-state={st.state}>
              <div>{stepLine(st)}</div>
              {st.output && <pre className="task-output">{st.output}</pre>}
            </div>
          ))}
        </details>
      ))}
    </div>
  );
}

export function TasksDialog({ api, onClose }: { api: Api; onClose: () => void }) {
  const [tasks, setTasks] = useState<Task[]>([]);
  const [servers, setServers] = useState<ServerRecord[]>([]);
  const [runs, setRuns] = useState<RunRecord[]>([]);
  const [task, setTask] = useState<Task | null>(null);
  const [dirty, setDirty] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [addKind, setAddKind] = useState<StepKind>('command');
  const [environment, setEnvironment] = useState<string | null>(null);
  const [ask, setAsk] = useState<Ask | null>(null);
  const [runId, setRunId] = useState<string | null>(null);
  const [runDry, setRunDry] = useState(false);
  const [view, setView] = useState<ServerView[]>([]);
  const [picking, setPicking] = useState<number | null>(null);
  const running = useRef<{ id: string; task: Task } | null>(null);
  // Number fields whose text is refused, by step id and field: a save waits for them.
  const [badNumbers, setBadNumbers] = useState<Record<string, string>>({});
  const numberProblem = useCallback((key: string, error: string | null) => {
    setBadNumbers((m) => {
      if ((m[key] ?? null) === error) return m;
      const next = { ...m };
      if (error === null) delete next[key];
      else next[key] = error;
      return next;
    });
  }, []);

  const load = useCallback(async () => {
    try {
      const [list, srv, rr] = await Promise.all([api.tasks.list(), api.servers.list<ServerRecord[]>(), api.tasks.runs()]);
      setTasks((Array.isArray(list) ? list : []).map(normalise));
      setServers((Array.isArray(srv) ? srv : []).filter((s) => connectionOf(s) === 'ssh'));
      setRuns(Array.isArray(rr) ? (rr as RunRecord[]) : []);
    } catch (e) {
      setNote(errorText(e));
    }
  }, [api]);
  useEffect(() => {
    void load();
  }, [load]);

  useEffect(
    () =>
      api.tasks.onProgress<ProgressEvent>((ev) => {
        const r = running.current;
        if (!r) return;
        setView((v) => applyProgress(v, ev, r.id, r.task));
      }),
    [api],
  );

  const edit = (t: Task) => {
    setTask(t);
    setDirty(true);
  };
  const sorted = useMemo(() => [...tasks].sort((a, b) => a.name.localeCompare(b.name, 'ru')), [tasks]);
  const shownServers = useMemo(() => {
    const q = filter.trim().toLowerCase();
    return servers.filter((s) => q === '' || s.name.toLowerCase().includes(q) || (s.host ?? '').toLowerCase().includes(q));
  }, [servers, filter]);

  const leave = async (): Promise<boolean> => !dirty || api.dialogs.confirm('Изменения задачи не сохранены. Бросить их?');
  const open = async (t: Task) => {
    if (!(await leave())) return;
    setTask(t);
    setDirty(false);
    setView([]);
    setEnvironment(null);
  };
  const close = async () => {
    if (dirty && !(await api.dialogs.confirm('Изменения задачи не сохранены. Закрыть?'))) return;
    onClose();
  };

  const save = async (t: Task): Promise<Task | null> => {
    const problem = Object.keys(badNumbers).length > 0 ? FIX_NUMBERS_NOTE : checkTask(t);
    if (problem) {
      setNote(problem);
      return null;
    }
    try {
      const stored = normalise(await api.tasks.save(t));
      setTask(stored);
      setDirty(false);
      await load();
      return stored;
    } catch (e) {
      setNote(errorText(e));
      return null;
    }
  };

  const startRun = async (dryRun: boolean, values: Record<string, string>) => {
    if (!task) return;
    setAsk(null);
    const stored = dirty || !task.id ? await save(task) : task;
    if (!stored) return;
    const id = newId();
    running.current = { id, task: stored };
    setRunId(id);
    setRunDry(dryRun);
    setView([]);
    setNote(null);
    try {
      const record = await api.tasks.run(runRequest(stored, environment, values), id, dryRun);
      setView(viewOfRecord(record as { servers?: unknown }, stored));
      if (!dryRun) await load();
    } catch (e) {
      setNote(errorText(e));
    } finally {
      running.current = null;
      setRunId(null);
    }
  };

  const requestRun = async (dryRun: boolean) => {
    if (!task) return;
    const problem = checkTask(task);
    if (problem) return setNote(problem);
    const targets = runServers(task, environment);
    if (targets.length === 0) return setNote('Не выбран ни один сервер');
    if (!dryRun && !(await api.dialogs.confirm(confirmRunText(task, environment, targets.length)))) return;
    if (askedVariables(task).length > 0) return setAsk({ dryRun, values: initialRunValues(task, environment) });
    await startRun(dryRun, {});
  };

  const setStep = (i: number, s: Step) => task && edit({ ...task, steps: task.steps.map((x, j) => (j === i ? s : x)) });
  const stepNumber = (i: number, s: Step, key: (typeof STEP_NUMBERS)[number]['key'], label: string, fallback?: number, placeholder?: string) => {
    const f = STEP_NUMBERS.find((x) => x.key === key)!;
    return (
      <NumberField
        key={`${s.id}:${key}`}
        className="task-field"
        label={label}
        value={s[key] ?? fallback ?? null}
        min={f.min}
        max={f.max}
        what={f.what}
        empty={f.empty}
        placeholder={placeholder}
        testId={`step-${key}`}
        onValue={(v) => setStep(i, { ...s, [key]: v })}
        onProblem={(e) => numberProblem(`${s.id}:${key}`, e)}
      />
    );
  };
  const moveStep = (i: number, d: number) => {
    if (!task) return;
    const steps = [...task.steps];
    const j = i + d;
    if (j < 0 || j >= steps.length) return;
    [steps[i], steps[j]] = [steps[j], steps[i]];
    edit({ ...task, steps });
  };

  const history = useMemo(() => historyOf(runs, task?.id), [runs, task?.id]);
  const remoteServer = useMemo(() => (task ? pickerServer(task, environment, servers.map((s) => ({ id: s.id, name: s.name }))) : null), [task, environment, servers]);
  const pickingStep = picking !== null && task ? task.steps[picking] : undefined;
  const pickingMode = pickingStep ? pickMode(pickingStep.kind) : null;

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && void close()}>
      <DialogBox onCancel={() => void close()} className="modal huge" aria-label="Задачи" data-testid="tasks-dialog">
        <div className="modal-title">Задачи</div>
        {note && (
          <div className="note" data-testid="tasks-note">
            {note}
          </div>
        )}
        <div className="tasks-body">
          <div className="tasks-list">
            <button data-testid="task-new" onClick={() => void open(newTask()).then(() => setDirty(true))}>
              Новая задача
            </button>
            <select
              title="Готовые сценарии"
              data-testid="task-template"
              value=""
              onChange={async (e) => {
                const tpl = TEMPLATES.find((t) => t.label === e.target.value);
                if (!tpl || !(await leave())) return;
                setTask(tpl.make());
                setDirty(true);
                setView([]);
                setNote(templateNote(tpl.label));
              }}
            >
              <option value="">Из шаблона…</option>
              {TEMPLATES.map((t) => (
                <option key={t.label} value={t.label} title={t.hint}>
                  {t.label}
                </option>
              ))}
            </select>
            <button
              data-testid="task-import"
              onClick={async () => {
                try {
                  const r = await api.tasks.importFrom();
                  if (!r.imported) return;
                  await load();
                  setTask(normalise(r.task));
                  setDirty(false);
                  setNote(importMessage(r.missing ?? []));
                } catch (e) {
                  setNote(errorText(e));
                }
              }}
            >
              Загрузить из файла…
            </button>
            {sorted.length === 0 && <div className="muted">Задач пока нет.</div>}
            {sorted.map((t) => (
              <div key={t.id ?? t.name} className={task?.id === t.id ? 'task-entry selected' : 'task-entry'} data-testid="task-entry" onClick={() => void open(t)}>
                <div>{t.name}</div>
                <div className="muted">{listEntryText(t)}</div>
              </div>
            ))}
          </div>
          {task && (
            <div className="task-editor" data-testid="task-editor">
              <label className="task-field">
                <span>Название</span>
                <input data-testid="task-name" value={task.name} onChange={(e) => edit({ ...task, name: e.target.value })} />
              </label>
              <div className="task-buttons">
                <button data-testid="task-save" disabled={!dirty} onClick={() => void save(task)}>
                  Сохранить
                </button>
                <button
                  data-testid="task-export"
                  onClick={async () => {
                    const stored = dirty || !task.id ? await save(task) : task;
                    if (!stored?.id) return;
                    try {
                      const r = await api.tasks.exportTo(stored.id, stored.name);
                      if (r.saved && r.path) setNote(exportMessage(r.path));
                    } catch (e) {
                      setNote(errorText(e));
                    }
                  }}
                >
                  Выгрузить…
                </button>
                <button
                  data-testid="task-delete"
                  disabled={!task.id}
                  onClick={async () => {
                    if (!task.id || !(await api.dialogs.confirm(`Удалить задачу «${task.name}»? История её запусков останется.`))) return;
                    try {
                      await api.tasks.remove(task.id);
                      setTask(null);
                      setDirty(false);
                      await load();
                    } catch (e) {
                      setNote(errorText(e));
                    }
                  }}
                >
                  Удалить
                </button>
              </div>

              <div className="task-section">
                <div>
                  Серверы - выбрано {task.serverIds.length}, по {task.concurrency} одновременно{' '}
                  <select data-testid="task-concurrency" value={task.concurrency} onChange={(e) => edit({ ...task, concurrency: Number(e.target.value) })}>
                    {CONCURRENCY_CHOICES.map((c) => (
                      <option key={c} value={c}>
                        {c}
                      </option>
                    ))}
                  </select>
                </div>
                <input placeholder="Найти сервер" value={filter} onChange={(e) => setFilter(e.target.value)} />
                {shownServers.map((s) => (
                  <label key={s.id} className="task-server-choice">
                    <input
                      type="checkbox"
                      data-testid="task-server-pick"
                      data-server={s.name}
                      checked={task.serverIds.includes(s.id)}
                      onChange={(e) =>
                        edit({ ...task, serverIds: e.target.checked ? [...task.serverIds, s.id] : task.serverIds.filter((x) => x !== s.id) })
                      }
                    />
                    {s.name} <span className="muted">{s.host}</span>
                  </label>
                ))}
              </div>

              <div className="task-section">
                <div>Переменные</div>
                <div className="muted">
                  В полях шагов пишите {'{{имя}}'}. Встроенные, свои у каждого сервера: {BUILTINS.map((b) => `{{${b}}}`).join(', ')}. Секрет не сохраняется: его спросят
                  перед запуском, а в выводе он заменится на ••••.
                </div>
                {task.variables.map((v, i) => {
                  const setVar = (nv: typeof v) => edit({ ...task, variables: task.variables.map((x, j) => (j === i ? nv : x)) });
                  return (
                    <div key={i} className="task-row" data-testid="task-variable">
                      <input placeholder="имя" data-testid="var-name" value={v.name} onChange={(e) => setVar({ ...v, name: e.target.value })} />
                      <input
                        placeholder={v.secret ? 'спросится при запуске' : 'значение по умолчанию'}
                        disabled={v.secret}
                        data-testid="var-default"
                        value={v.secret ? '' : v.default}
                        onChange={(e) => setVar({ ...v, default: e.target.value })}
                      />
                      <label>
                        <input type="checkbox" checked={v.ask} onChange={(e) => setVar({ ...v, ask: e.target.checked })} />
                        спрашивать
                      </label>
                      <label>
                        <input type="checkbox" data-testid="var-secret" checked={v.secret} onChange={(e) => setVar({ ...v, secret: e.target.checked, default: e.target.checked ? '' : v.default })} />
                        секрет
                      </label>
                      <button onClick={() => edit({ ...task, variables: task.variables.filter((_, j) => j !== i) })}>Убрать переменную</button>
                    </div>
                  );
                })}
                <button data-testid="var-add" onClick={() => edit({ ...task, variables: [...task.variables, { name: '', default: '', ask: false, secret: false }] })}>
                  Добавить переменную
                </button>
              </div>

              <div className="task-section">
                <div>Среды</div>
                <div className="muted">Prod, stage, dev: у каждой свои значения переменных и, если нужно, свои серверы. Пустое поле - берётся значение по умолчанию.</div>
                {task.profiles.map((p, i) => {
                  const setEnv = (np: typeof p) => edit({ ...task, profiles: task.profiles.map((x, j) => (j === i ? np : x)) });
                  return (
                    <div key={i} className="task-row">
                      <input placeholder="название среды" value={p.name} onChange={(e) => setEnv({ ...p, name: e.target.value })} />
                      <button title="Запомнить для этой среды серверы, отмеченные ниже" disabled={task.serverIds.length === 0} onClick={() => setEnv({ ...p, serverIds: [...task.serverIds] })}>
                        Взять отмеченные серверы
                      </button>
                      <button onClick={() => setEnv({ ...p, serverIds: [] })}>Сбросить серверы</button>
                      <span className="muted">{p.serverIds.length > 0 ? `свои серверы: ${p.serverIds.length}` : 'серверы задачи'}</span>
                      {task.variables
                        .filter((v) => !v.secret)
                        .map((v) => (
                          <input key={v.name} placeholder={v.default} title={v.name} value={p.values[v.name] ?? ''} onChange={(e) => setEnv({ ...p, values: { ...p.values, [v.name]: e.target.value } })} />
                        ))}
                      <button onClick={() => edit({ ...task, profiles: task.profiles.filter((_, j) => j !== i) })}>Убрать среду</button>
                    </div>
                  );
                })}
                <button onClick={() => edit({ ...task, profiles: [...task.profiles, { name: '', serverIds: [], values: {} }] })}>Добавить среду</button>
              </div>

              <div className="task-section">
                <div>Шаги - по порядку на каждом сервере</div>
                {task.steps.length === 0 && <div className="muted">Шагов пока нет.</div>}
                {task.steps.map((s, i) => (
                  <div key={s.id} className="task-step-edit" data-testid="task-step-edit">
                    <div>
                      {i + 1}. {KIND_LABELS[s.kind]}
                    </div>
                    <input placeholder={defaultStepName(s)} value={s.name ?? ''} onChange={(e) => setStep(i, { ...s, name: e.target.value })} />
                    <StepFields
                      step={s}
                      onChange={(ns) => setStep(i, ns)}
                      numberField={(key, label, fallback) => stepNumber(i, s, key, label, fallback)}
                      pickLocal={async (directory) => onePath(await api.dialogs.open({ directory }))}
                      remoteServer={remoteServer}
                      pickRemote={() => setPicking(i)}
                    />
                    <label className="task-field">
                      <span>Выполнять</span>
                      <select value={s.when ?? 'success'} onChange={(e) => setStep(i, { ...s, when: e.target.value as When })}>
                        {(Object.keys(WHEN_LABELS) as When[]).map((w) => (
                          <option key={w} value={w}>
                            {WHEN_LABELS[w]}
                          </option>
                        ))}
                      </select>
                    </label>
                    <label>
                      <input type="checkbox" checked={s.continueOnError === true} onChange={(e) => setStep(i, { ...s, continueOnError: e.target.checked })} />
                      Продолжать при ошибке
                    </label>
                    {stepNumber(i, s, 'retries', 'Повторов при ошибке', 0)}
                    {stepNumber(i, s, 'timeoutSec', 'Срок шага, с', undefined, '300')}
                    <button onClick={() => moveStep(i, -1)}>Выше</button>
                    <button onClick={() => moveStep(i, 1)}>Ниже</button>
                    <button onClick={() => edit({ ...task, steps: task.steps.filter((_, j) => j !== i) })}>Убрать шаг</button>
                  </div>
                ))}
                <select data-testid="step-kind" value={addKind} onChange={(e) => setAddKind(e.target.value as StepKind)}>
                  {(Object.keys(KIND_LABELS) as StepKind[]).map((k) => (
                    <option key={k} value={k}>
                      {KIND_LABELS[k]}
                    </option>
                  ))}
                </select>
                <button data-testid="step-add" onClick={() => edit({ ...task, steps: [...task.steps, newStep(addKind)] })}>
                  Добавить шаг
                </button>
              </div>

              <div className="task-section">
                <select data-testid="task-environment" value={environment ?? ''} onChange={(e) => setEnvironment(e.target.value === '' ? null : e.target.value)}>
                  <option value="">Без среды</option>
                  {task.profiles.map((p) => (
                    <option key={p.name} value={p.name}>
                      Среда: {p.name}
                    </option>
                  ))}
                </select>
                <button data-testid="task-dry-run" disabled={runId !== null} onClick={() => void requestRun(true)}>
                  Пробный прогон
                </button>
                <button data-testid="task-run" disabled={runId !== null} onClick={() => void requestRun(false)}>
                  Запустить
                </button>
                <button data-testid="task-stop" disabled={runId === null} onClick={() => runId && void api.tasks.cancel(runId)}>
                  Остановить
                </button>
              </div>

              {ask && (
                <div className="task-section" data-testid="task-ask">
                  <div>{ask.dryRun ? 'Значения для пробного прогона' : 'Значения для запуска'}</div>
                  {askedVariables(task).map((v) => (
                    <label key={v.name} className="task-field">
                      <span>
                        {v.name}
                        {v.secret ? ' (секрет - не сохраняется)' : ''}
                      </span>
                      <input
                        type={v.secret ? 'password' : 'text'}
                        data-testid="ask-value"
                        data-name={v.name}
                        value={ask.values[v.name] ?? ''}
                        onChange={(e) => setAsk({ ...ask, values: { ...ask.values, [v.name]: e.target.value } })}
                      />
                    </label>
                  ))}
                  {!secretsFilled(task, ask.values) && <div className="muted">Секретные значения нужно ввести.</div>}
                  <button data-testid="ask-start" disabled={!secretsFilled(task, ask.values)} onClick={() => void startRun(ask.dryRun, ask.values)}>
                    {ask.dryRun ? 'Пробный прогон' : 'Запустить'}
                  </button>
                  <button onClick={() => setAsk(null)}>Отмена</button>
                </div>
              )}

              {(view.length > 0 || runId) && (
                <div className="task-section">
                  <div data-testid="task-run-line">{runLine(view, runDry)}</div>
                  <ProgressView view={view} />
                </div>
              )}

              <div className="task-section">
                <div>История запусков</div>
                {history.map((r) => (
                  <div
                    key={r.runId}
                    className="task-history"
                    data-testid="task-history"
                    onClick={() => {
                      setRunDry(r.dryRun === true);
                      setView(viewOfRecord(r as unknown as { servers?: unknown }, task));
                    }}
                  >
                    {historyLine(r)}
                  </div>
                ))}
              </div>
            </div>
          )}
        </div>
        {pickingStep && pickingMode && remoteServer && picking !== null && (
          <RemotePicker
            api={api}
            server={remoteServer}
            mode={pickingMode}
            value={pickingStep.remotePath ?? ''}
            onPick={(path) => {
              setStep(picking, { ...pickingStep, remotePath: path });
              setPicking(null);
            }}
            onClose={() => setPicking(null)}
          />
        )}
        <div className="modal-buttons">
          <button data-testid="tasks-close" onClick={() => void close()}>
            Закрыть
          </button>
        </div>
      </DialogBox>
    </div>
  );
}

/** Opens the dialog when the rail menu or the palette asks for the tasks. */
export function TasksDialogHost({ api, openEvent }: { api: Api; openEvent: string }) {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const show = () => setShown(true);
    window.addEventListener(openEvent, show);
    return () => window.removeEventListener(openEvent, show);
  }, [openEvent]);
  return shown ? <TasksDialog api={api} onClose={() => setShown(false)} /> : null;
}
