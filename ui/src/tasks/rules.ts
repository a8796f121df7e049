// The rules of the "Задачи" dialog in plain TypeScript: the task record as the dialog
// builds it, step defaults and titles, the checks before saving or running, templates,
// the values asked before a run, and the progress, counts and history it shows.

export type StepKind = 'command' | 'upload' | 'download' | 'sync' | 'service' | 'docker' | 'healthcheck';
export type When = 'success' | 'failure' | 'always';
export type Check = 'command' | 'port' | 'http';

export interface Step {
  id: string;
  kind: StepKind;
  name?: string;
  when?: When;
  continueOnError?: boolean;
  retries?: number;
  timeoutSec?: number | null;
  command?: string;
  localPath?: string;
  remotePath?: string;
  includeRemoteNewer?: boolean;
  service?: string;
  container?: string;
  action?: string;
  check?: Check;
  target?: string;
  attempts?: number;
  intervalSec?: number;
}

export interface Variable {
  name: string;
  default: string;
  ask: boolean;
  secret: boolean;
}

export interface Environment {
  name: string;
  serverIds: string[];
  values: Record<string, string>;
}

export interface Task {
  id?: string | null;
  name: string;
  steps: Step[];
  serverIds: string[];
  concurrency: number;
  variables: Variable[];
  profiles: Environment[];
}

export const CONCURRENCY_CHOICES = [1, 2, 4, 8, 16, 32];
export const BUILTINS = ['server.name', 'server.host', 'server.user'];

export const KIND_LABELS: Record<StepKind, string> = {
  command: 'Команда',
  upload: 'Загрузка на сервер',
  download: 'Скачивание с сервера',
  sync: 'Синхронизация папки',
  service: 'Служба',
  docker: 'Контейнер Docker',
  healthcheck: 'Проверка работоспособности',
};

export const WHEN_LABELS: Record<When, string> = {
  success: 'если до этого всё прошло',
  failure: 'только если задача остановилась на ошибке',
  always: 'в любом случае',
};

export const CHECK_LABELS: Record<Check, string> = {
  command: 'команда завершается с кодом 0',
  port: 'порт принимает соединения',
  http: 'адрес отвечает по HTTP',
};

export const CHECK_PLACEHOLDERS: Record<Check, string> = {
  command: 'systemctl is-active nginx',
  port: '127.0.0.1:8080',
  http: 'http://127.0.0.1/health',
};

export const STEP_STATE_WORDS: Record<string, string> = {
  pending: 'ждёт',
  running: 'выполняется',
  done: 'готово',
  failed: 'ошибка',
  skipped: 'пропущен',
  cancelled: 'остановлен',
  planned: 'будет выполнен',
  problem: 'не выполнится',
};

export const SERVER_STATE_WORDS: Record<string, string> = {
  connecting: 'подключается',
  running: 'выполняется',
  done: 'готово',
  failed: 'ошибка',
  skipped: 'пропущен',
  cancelled: 'остановлен',
  problem: 'есть проблемы',
};

/** The run line's words, in the order they are counted. */
const COUNT_WORDS: [string, string][] = [
  ['done', 'готово'],
  ['problem', 'с проблемами'],
  ['failed', 'ошибка'],
  ['skipped', 'пропущено'],
  ['cancelled', 'остановлено'],
  ['running', 'выполняется'],
  ['connecting', 'подключается'],
];

export function newId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `id-${Math.random().toString(16).slice(2)}-${Date.now()}`;
}

export function newStep(kind: StepKind, id: string = newId()): Step {
  const common: Step = { id, kind, when: 'success', continueOnError: false, retries: 0 };
  switch (kind) {
    case 'command':
      return { ...common, command: '' };
    case 'upload':
    case 'download':
      return { ...common, localPath: '', remotePath: '' };
    case 'sync':
      return { ...common, localPath: '', remotePath: '', includeRemoteNewer: false };
    case 'service':
      return { ...common, service: '', action: 'restart' };
    case 'docker':
      return { ...common, container: '', action: 'restart' };
    case 'healthcheck':
      return { ...common, check: 'http', target: '', attempts: 3, intervalSec: 5 };
  }
}

export function newTask(): Task {
  return { id: null, name: 'Новая задача', steps: [], serverIds: [], concurrency: 4, variables: [], profiles: [] };
}

/** The first line, trimmed, cut to 60 characters with "…". */
export function shortTitle(text: string): string {
  const line = text.split('\n')[0].replace(/\r$/, '').trim();
  const chars = Array.from(line);
  return chars.length <= 60 ? line : chars.slice(0, 60).join('') + '…';
}

/** The title a step shows when it has no name of its own. */
export function defaultStepName(s: Step): string {
  switch (s.kind) {
    case 'command':
      return `Команда: ${shortTitle(s.command ?? '')}`;
    case 'upload':
      return `Залить ${s.localPath ?? ''} → ${s.remotePath ?? ''}`;
    case 'download':
      return `Скачать ${s.remotePath ?? ''} → ${s.localPath ?? ''}`;
    case 'sync':
      return `Синхронизировать ${s.localPath ?? ''} → ${s.remotePath ?? ''}`;
    case 'service':
      return `Служба ${s.service ?? ''}: ${s.action ?? ''}`;
    case 'docker':
      return `Контейнер ${s.container ?? ''}: ${s.action ?? ''}`;
    case 'healthcheck': {
      const word = s.check === 'port' ? 'порта' : s.check === 'command' ? 'командой' : 'адреса';
      return `Проверка ${word}: ${s.target ?? ''}`;
    }
  }
}

export function stepTitle(s: Step): string {
  const n = (s.name ?? '').trim();
  return n !== '' ? n : defaultStepName(s);
}

const NAME_RE = /^[A-Za-z_][A-Za-z0-9_.-]*$/;

export function validVariableName(name: string): boolean {
  return NAME_RE.test(name.trim());
}

/** The names a text refers to, trimmed, in order. */
export function references(text: string): string[] {
  const out: string[] = [];
  let pos = 0;
  for (;;) {
    const open = text.indexOf('{{', pos);
    if (open < 0) break;
    const close = text.indexOf('}}', open + 2);
    if (close < 0) break;
    const inner = text.slice(open + 2, close).trim();
    if (inner !== '' && NAME_RE.test(inner)) out.push(inner);
    pos = close + 2;
  }
  return out;
}

export function stepTextFields(s: Step): string[] {
  switch (s.kind) {
    case 'command':
      return [s.command ?? ''];
    case 'upload':
    case 'download':
    case 'sync':
      return [s.localPath ?? '', s.remotePath ?? ''];
    case 'service':
      return [s.service ?? '', s.action ?? ''];
    case 'docker':
      return [s.container ?? '', s.action ?? ''];
    case 'healthcheck':
      return [s.target ?? ''];
  }
}

function stepProblem(s: Step): string | null {
  const blank = (v?: string) => (v ?? '').trim() === '';
  switch (s.kind) {
    case 'command':
      return blank(s.command) ? 'пустая команда' : null;
    case 'upload':
    case 'download':
    case 'sync':
      if (blank(s.localPath) || blank(s.remotePath)) return 'нужны и своя папка, и путь на сервере';
      if ((s.remotePath ?? '').split('/').includes('..')) return 'в пути на сервере не бывает «..»';
      return null;
    case 'service':
      return blank(s.service) ? 'не указана служба' : null;
    case 'docker':
      return blank(s.container) ? 'не указан контейнер' : null;
    case 'healthcheck': {
      const target = (s.target ?? '').trim();
      if (target === '') return 'не указано, что проверять';
      const hasRef = references(target).length > 0;
      if (s.check === 'port' && !hasRef && !/^.+:\d{1,5}$/.test(target)) return 'порт указывается как адрес:порт';
      if (s.check === 'http' && !hasRef && !/^https?:\/\//.test(target)) return 'адрес начинается с http:// или https://';
      return null;
    }
  }
}

/** The whole-number fields of a step: key, smallest, largest, what a refusal names, what empty means. */
export const STEP_NUMBERS: { key: 'retries' | 'timeoutSec' | 'attempts' | 'intervalSec'; min: number; max: number; what: string; empty?: number | null; kinds?: StepKind[] }[] = [
  { key: 'retries', min: 0, max: 10, what: 'число повторов' },
  { key: 'timeoutSec', min: 1, max: 21600, what: 'срок шага в секундах', empty: null },
  { key: 'attempts', min: 1, max: 60, what: 'число попыток', kinds: ['healthcheck'] },
  { key: 'intervalSec', min: 1, max: 600, what: 'паузу в секундах', kinds: ['healthcheck'] },
];

/** A number field of a step that no form check passed (an imported task, an older record). */
function stepNumberProblem(s: Step): string | null {
  for (const f of STEP_NUMBERS) {
    if (f.kinds && !f.kinds.includes(s.kind)) continue;
    const v = s[f.key];
    if (v === undefined || v === null) continue;
    if (!Number.isInteger(v) || v < f.min || v > f.max) return `Укажите ${f.what} от ${f.min} до ${f.max}`;
  }
  return null;
}

/** The servers a run targets: the environment's own, else the task's. */
export function runServers(task: Task, environment: string | null): string[] {
  const env = environment === null ? undefined : task.profiles.find((p) => p.name === environment);
  if (env && env.serverIds.length > 0) return env.serverIds;
  return task.serverIds;
}

/** The first problem that stops a save or a run, or null. */
export function checkTask(task: Task): string | null {
  if (task.name.trim() === '') return 'У задачи нет названия';
  if (task.steps.length === 0) return 'В задаче нет шагов';
  if (task.serverIds.length === 0 && !task.profiles.some((p) => p.serverIds.length > 0)) return 'Не выбран ни один сервер';
  const declared = new Set<string>();
  for (const v of task.variables) {
    const name = v.name.trim();
    if (!validVariableName(name)) return `Переменная «${v.name}»: имя из букв, цифр, «_», «.», «-», начиная с буквы`;
    if (name.startsWith('server.')) return `Переменная «${name}»: имена server.* заняты встроенными`;
    if (declared.has(name)) return `Переменная «${name}» объявлена дважды`;
    declared.add(name);
  }
  const envs = new Set<string>();
  for (const p of task.profiles) {
    const name = p.name.trim();
    if (name === '') return 'У среды нет названия';
    if (envs.has(name)) return `Среда «${p.name}» объявлена дважды`;
    envs.add(name);
  }
  for (let i = 0; i < task.steps.length; i++)
    for (const f of stepTextFields(task.steps[i]))
      for (const r of references(f)) if (!declared.has(r) && !BUILTINS.includes(r)) return `Шаг ${i + 1}: неизвестная переменная «${r}»`;
  for (let i = 0; i < task.steps.length; i++) {
    const p = stepProblem(task.steps[i]) ?? stepNumberProblem(task.steps[i]);
    if (p) return `Шаг ${i + 1}: ${p}`;
  }
  return null;
}

/** The variables asked for before a run: the asked and the secret ones. */
export function askedVariables(task: Task): Variable[] {
  return task.variables.filter((v) => v.ask || v.secret);
}

/** The environment's value, else the default; secrets start empty. */
export function initialRunValues(task: Task, environment: string | null): Record<string, string> {
  const env = environment === null ? undefined : task.profiles.find((p) => p.name === environment);
  const out: Record<string, string> = {};
  for (const v of task.variables) {
    if (v.secret) out[v.name] = '';
    else out[v.name] = env && env.values[v.name] !== undefined && env.values[v.name] !== '' ? env.values[v.name] : v.default;
  }
  return out;
}

export function secretsFilled(task: Task, values: Record<string, string>): boolean {
  return task.variables.every((v) => !v.secret || (values[v.name] ?? '') !== '');
}

/** The task as `tasks_run` takes it: with the run's environment and values. */
export function runRequest(task: Task, environment: string | null, values: Record<string, string>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...task, runValues: askedVariables(task).length > 0 ? values : {} };
  if (environment !== null) out.runProfile = environment;
  return out;
}

export function confirmRunText(task: Task, environment: string | null, servers: number): string {
  const env = environment === null ? '' : ` в среде «${environment}»`;
  return `Запустить «${task.name}»${env} на ${servers} серверах?\n\nПробный прогон покажет, что будет сделано, ничего не меняя.`;
}

export function listEntryText(task: Pick<Task, 'steps' | 'serverIds' | 'profiles'>): string {
  const envs = (task.profiles ?? []).length;
  return `шагов ${(task.steps ?? []).length} · серверов ${(task.serverIds ?? []).length}` + (envs > 0 ? ` · сред ${envs}` : '');
}

export function importMessage(missing: string[]): string {
  if (missing.length === 0) return 'Задача загружена.';
  return `Задача загружена. На этой машине не нашлись серверы: ${missing.join(', ')} - отметьте нужные вручную.`;
}

export function exportMessage(path: string): string {
  return `Задача выгружена: ${path}. Секретов в файле нет.`;
}

// ---- templates

export interface Template {
  label: string;
  hint: string;
  make: () => Task;
}

function fromTemplate(name: string, variables: Variable[], steps: Omit<Step, 'id'>[]): Task {
  return {
    id: null,
    name,
    serverIds: [],
    concurrency: 1,
    profiles: [],
    variables,
    steps: steps.map((s) => ({ ...newStep(s.kind), ...s, id: newId() })),
  };
}

export const TEMPLATES: Template[] = [
  {
    label: 'Перезапуск службы с проверкой',
    hint: 'restart службы, проверка адреса, при ошибке - последние строки её журнала',
    make: () =>
      fromTemplate(
        'Перезапуск службы',
        [
          { name: 'service', default: 'nginx', ask: true, secret: false },
          { name: 'url', default: 'http://127.0.0.1/', ask: false, secret: false },
        ],
        [
          { kind: 'service', service: '{{service}}', action: 'restart' },
          { kind: 'healthcheck', check: 'http', target: '{{url}}', attempts: 5, intervalSec: 3 },
          { kind: 'command', command: 'journalctl -u {{service}} -n 50 --no-pager', name: 'Журнал службы при ошибке', when: 'failure' },
        ],
      ),
  },
  {
    label: 'Выкладка: залить, перезапустить, проверить',
    hint: 'синхронизация своей папки на сервер, restart службы, проверка адреса',
    make: () =>
      fromTemplate(
        'Выкладка',
        [
          { name: 'localDir', default: '', ask: true, secret: false },
          { name: 'remoteDir', default: '/var/www/site', ask: false, secret: false },
          { name: 'service', default: 'nginx', ask: false, secret: false },
          { name: 'url', default: 'http://127.0.0.1/', ask: false, secret: false },
        ],
        [
          { kind: 'sync', localPath: '{{localDir}}', remotePath: '{{remoteDir}}' },
          { kind: 'service', service: '{{service}}', action: 'restart' },
          { kind: 'healthcheck', check: 'http', target: '{{url}}', attempts: 5, intervalSec: 3 },
        ],
      ),
  },
  {
    label: 'Обновить контейнеры Docker Compose',
    hint: 'pull и up -d в каталоге проекта, затем проверка, что ни один контейнер не остановился',
    make: () =>
      fromTemplate(
        'Обновление Compose',
        [{ name: 'dir', default: '/opt/app', ask: true, secret: false }],
        [
          { kind: 'command', command: 'cd {{dir}} && docker compose pull && docker compose up -d' },
          { kind: 'healthcheck', check: 'command', target: 'cd {{dir}} && test -z "$(docker compose ps --status exited -q)"', attempts: 3, intervalSec: 5 },
        ],
      ),
  },
];

export function templateNote(label: string): string {
  return `Задача из шаблона «${label}». Отметьте серверы, проверьте значения и сохраните.`;
}

// ---- progress

export interface StepView {
  index: number;
  state: string;
  output: string | null;
  label: string;
}

export interface ServerView {
  serverId: string;
  name: string;
  state: string;
  error: string | null;
  steps: StepView[];
}

export interface ProgressEvent {
  runId: string;
  serverId: string;
  name: string;
  step: number | null;
  state: string;
  output: string | null;
}

function pendingSteps(task: Task): StepView[] {
  return task.steps.map((s, i) => ({ index: i, state: 'pending', output: null, label: stepTitle(s) }));
}

/** One event folded into the view; events of another run change nothing. */
export function applyProgress(view: ServerView[], ev: ProgressEvent, runId: string, task: Task): ServerView[] {
  if (ev.runId !== runId) return view;
  const at = view.findIndex((s) => s.serverId === ev.serverId);
  const server: ServerView = at >= 0 ? { ...view[at], steps: [...view[at].steps] } : { serverId: ev.serverId, name: ev.name, state: 'connecting', error: null, steps: pendingSteps(task) };
  if (ev.step === null) {
    server.state = ev.state;
    server.error = ev.output;
  } else {
    const i = server.steps.findIndex((s) => s.index === ev.step);
    const label = i >= 0 ? server.steps[i].label : stepTitle(task.steps[ev.step] ?? newStep('command'));
    const entry = { index: ev.step, state: ev.state, output: ev.output, label };
    if (i >= 0) server.steps[i] = entry;
    else server.steps.push(entry);
    if (server.state === 'connecting') server.state = 'running';
  }
  const out = [...view];
  if (at >= 0) out[at] = server;
  else out.push(server);
  return out;
}

/** The run record's servers as the view shows them; the record's labels win. */
export function viewOfRecord(record: { servers?: unknown }, task: Task | null): ServerView[] {
  const servers = Array.isArray(record.servers) ? (record.servers as Record<string, unknown>[]) : [];
  return servers.map((s) => ({
    serverId: String(s.serverId ?? ''),
    name: String(s.name ?? s.serverId ?? ''),
    state: String(s.state ?? ''),
    error: typeof s.error === 'string' ? s.error : null,
    steps: (Array.isArray(s.steps) ? (s.steps as Record<string, unknown>[]) : []).map((st) => {
      const index = Number(st.index ?? 0);
      const fallback = task?.steps[index] ? stepTitle(task.steps[index]) : '';
      return {
        index,
        state: String(st.state ?? ''),
        output: typeof st.output === 'string' ? st.output : null,
        label: typeof st.label === 'string' && st.label !== '' ? st.label : fallback,
      };
    }),
  }));
}

export function stateCounts(view: { state: string }[]): string {
  if (view.length === 0) return 'нет серверов';
  const parts: string[] = [];
  for (const [state, word] of COUNT_WORDS) {
    const n = view.filter((s) => s.state === state).length;
    if (n > 0) parts.push(`${word} ${n}`);
  }
  return parts.join(' · ');
}

export function runLine(view: ServerView[], dryRun: boolean): string {
  return (dryRun ? 'Пробный прогон: ' : '') + stateCounts(view);
}

export function stepLine(s: StepView): string {
  return `${s.index + 1}. ${s.label} - ${STEP_STATE_WORDS[s.state] ?? s.state}`;
}

export interface RunRecord {
  runId: string;
  taskId: string | null;
  startedAt: number;
  cancelled?: boolean;
  dryRun?: boolean;
  servers: { state: string }[];
}

/** The last 10 runs of the task, newest first. */
export function historyOf(runs: RunRecord[], taskId: string | null | undefined): RunRecord[] {
  if (!taskId) return [];
  return runs
    .filter((r) => r.taskId === taskId)
    .sort((a, b) => b.startedAt - a.startedAt)
    .slice(0, 10);
}

export function historyLine(r: RunRecord, format: (ms: number) => string = (ms) => new Date(ms).toLocaleString('ru-RU')): string {
  return `${format(r.startedAt)} · ${stateCounts(r.servers ?? [])}` + (r.cancelled ? ' · остановлен' : '');
}
