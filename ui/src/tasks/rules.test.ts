import { describe, expect, it } from 'vitest';
import {
  applyProgress,
  checkTask,
  confirmRunText,
  defaultStepName,
  historyLine,
  historyOf,
  importMessage,
  initialRunValues,
  listEntryText,
  newStep,
  newTask,
  references,
  runLine,
  runRequest,
  runServers,
  secretsFilled,
  stepLine,
  TEMPLATES,
  viewOfRecord,
  type ProgressEvent,
  type Step,
  type Task,
} from './rules';

const cmd = (command: string, extra: Partial<Step> = {}): Step => ({ ...newStep('command', 's'), command, ...extra });
const task = (extra: Partial<Task> = {}): Task => ({ ...newTask(), name: 't', steps: [cmd('ls')], serverIds: ['a'], ...extra });

describe('checks before a save or a run', () => {
  it.each<[string, Partial<Task>, string | null]>([
    ['empty name', { name: '  ' }, 'У задачи нет названия'],
    ['no steps', { steps: [] }, 'В задаче нет шагов'],
    ['no servers', { serverIds: [] }, 'Не выбран ни один сервер'],
    ['servers only in an environment', { serverIds: [], profiles: [{ name: 'prod', serverIds: ['x'], values: {} }] }, null],
    ['bad variable name', { variables: [{ name: '1x', default: '', ask: false, secret: false }] }, 'Переменная «1x»: имя из букв, цифр, «_», «.», «-», начиная с буквы'],
    ['reserved name', { variables: [{ name: 'server.port', default: '', ask: false, secret: false }] }, 'Переменная «server.port»: имена server.* заняты встроенными'],
    [
      'twice declared',
      { variables: [{ name: 'a', default: '', ask: false, secret: false }, { name: ' a', default: '', ask: false, secret: false }] },
      'Переменная «a» объявлена дважды',
    ],
    ['environment without name', { profiles: [{ name: ' ', serverIds: [], values: {} }] }, 'У среды нет названия'],
    ['builtin reference', { steps: [cmd('echo {{server.host}}')] }, null],
    ['unknown reference', { steps: [cmd('ls'), cmd('echo {{port}}')] }, 'Шаг 2: неизвестная переменная «port»'],
    ['empty command', { steps: [cmd(' ')] }, 'Шаг 1: пустая команда'],
    ['dotdot in remote path', { steps: [{ ...newStep('upload', 'u'), localPath: '/a', remotePath: '/srv/../etc' }] }, 'Шаг 1: в пути на сервере не бывает «..»'],
    ['port without colon', { steps: [{ ...newStep('healthcheck', 'h'), check: 'port', target: 'host' }] }, 'Шаг 1: порт указывается как адрес:порт'],
    [
      'port of references',
      {
        variables: [
          { name: 'host', default: '', ask: false, secret: false },
          { name: 'port', default: '', ask: false, secret: false },
        ],
        steps: [{ ...newStep('healthcheck', 'h'), check: 'port', target: '{{host}}:{{port}}' }],
      },
      null,
    ],
    ['http scheme', { steps: [{ ...newStep('healthcheck', 'h'), target: 'ftp://x' }] }, 'Шаг 1: адрес начинается с http:// или https://'],
    ['service missing', { steps: [newStep('service', 's')] }, 'Шаг 1: не указана служба'],
    ['container missing', { steps: [newStep('docker', 'd')] }, 'Шаг 1: не указан контейнер'],
    ['fractional retries', { steps: [{ ...cmd('ls'), retries: 2.5 }] }, 'Шаг 1: Укажите число повторов от 0 до 10'],
    ['retries above ten', { steps: [{ ...cmd('ls'), retries: 11 }] }, 'Шаг 1: Укажите число повторов от 0 до 10'],
    ['a zero step limit', { steps: [{ ...cmd('ls'), timeoutSec: 0 }] }, 'Шаг 1: Укажите срок шага в секундах от 1 до 21600'],
    ['no step limit', { steps: [{ ...cmd('ls'), timeoutSec: null }] }, null],
    ['a check without attempts', { steps: [{ ...newStep('healthcheck', 'h'), target: 'http://x', attempts: Number.NaN }] }, 'Шаг 1: Укажите число попыток от 1 до 60'],
  ])('%s', (_, extra, want) => {
    expect(checkTask(task(extra))).toBe(want);
  });
});

describe('titles and references', () => {
  it.each<[Step, string]>([
    [cmd('x'.repeat(70)), `Команда: ${'x'.repeat(60)}…`],
    [cmd('first\r\nsecond'), 'Команда: first'],
    [{ ...newStep('upload', 'u'), localPath: '{{dir}}', remotePath: '/srv' }, 'Залить {{dir}} → /srv'],
    [{ ...newStep('download', 'd'), localPath: '/l', remotePath: '/r' }, 'Скачать /r → /l'],
    [{ ...newStep('docker', 'd'), container: 'web' }, 'Контейнер web: restart'],
    [{ ...newStep('healthcheck', 'h'), check: 'port', target: 'h:1' }, 'Проверка порта: h:1'],
  ])('%j', (step, want) => {
    expect(defaultStepName(step)).toBe(want);
  });
  it('finds only valid names', () => {
    expect(references('{{ a }} {{1x}} {{b.c-d}} {{}} {{open')).toEqual(['a', 'b.c-d']);
  });
});

describe('run choices', () => {
  const t = task({
    serverIds: ['a', 'b'],
    variables: [
      { name: 'svc', default: 'nginx', ask: true, secret: false },
      { name: 'pw', default: '', ask: false, secret: true },
    ],
    profiles: [
      { name: 'prod', serverIds: ['p'], values: { svc: 'apache' } },
      { name: 'stage', serverIds: [], values: { svc: '' } },
    ],
  });
  it.each<[string | null, string[], Record<string, string>]>([
    [null, ['a', 'b'], { svc: 'nginx', pw: '' }],
    ['prod', ['p'], { svc: 'apache', pw: '' }],
    ['stage', ['a', 'b'], { svc: 'nginx', pw: '' }],
  ])('environment %s', (env, servers, values) => {
    expect(runServers(t, env)).toEqual(servers);
    expect(initialRunValues(t, env)).toEqual(values);
  });
  it('needs every secret and sends the environment by name', () => {
    expect(secretsFilled(t, { svc: 'x', pw: '' })).toBe(false);
    expect(secretsFilled(t, { svc: 'x', pw: 'p' })).toBe(true);
    const req = runRequest(t, 'prod', { svc: 'x', pw: 'p' });
    expect(req.runProfile).toBe('prod');
    expect(req.runValues).toEqual({ svc: 'x', pw: 'p' });
    expect('runProfile' in runRequest(t, null, {})).toBe(false);
    expect(confirmRunText(t, 'prod', 1)).toBe('Запустить «t» в среде «prod» на 1 серверах?\n\nПробный прогон покажет, что будет сделано, ничего не меняя.');
  });
});

describe('templates', () => {
  it('the service restart template', () => {
    const t = TEMPLATES[0].make();
    expect(t.name).toBe('Перезапуск службы');
    expect(t.concurrency).toBe(1);
    expect(t.serverIds).toEqual([]);
    expect(t.steps.map((s) => s.kind)).toEqual(['service', 'healthcheck', 'command']);
    expect(t.steps[1]).toMatchObject({ target: '{{url}}', attempts: 5, intervalSec: 3 });
    expect(t.steps[2]).toMatchObject({ when: 'failure', name: 'Журнал службы при ошибке' });
    expect(new Set(t.steps.map((s) => s.id)).size).toBe(3);
    // Every template passes the checks once servers are marked.
    for (const tpl of TEMPLATES) expect(checkTask({ ...tpl.make(), serverIds: ['a'] })).toBeNull();
  });
  it('the compose check command', () => {
    expect(TEMPLATES[2].make().steps[1].target).toBe('cd {{dir}} && test -z "$(docker compose ps --status exited -q)"');
  });
});

describe('progress and history', () => {
  const t = task({ steps: [cmd('a'), cmd('b')] });
  const ev = (p: Partial<ProgressEvent>): ProgressEvent => ({ runId: 'r', serverId: 's1', name: 'web', step: null, state: 'connecting', output: null, ...p });
  it('folds events of its own run', () => {
    let v = applyProgress([], ev({}), 'r', t);
    expect(v[0].steps.map((s) => s.state)).toEqual(['pending', 'pending']);
    v = applyProgress(v, ev({ step: 0, state: 'running' }), 'r', t);
    expect(v[0].state).toBe('running');
    v = applyProgress(v, ev({ runId: 'other', step: 1, state: 'done' }), 'r', t);
    expect(v[0].steps[1].state).toBe('pending');
    // A step event of a server not yet shown adds it with its other steps pending.
    v = applyProgress(v, ev({ serverId: 's2', name: 'db', step: 1, state: 'failed', output: 'код возврата 1' }), 'r', t);
    expect(v[1].steps.map((s) => s.state)).toEqual(['pending', 'failed']);
    v = applyProgress(v, ev({ state: 'done' }), 'r', t);
    expect(runLine(v, false)).toBe('готово 1 · выполняется 1');
    expect(runLine([], true)).toBe('Пробный прогон: нет серверов');
    expect(stepLine(v[1].steps[1])).toBe('2. Команда: b - ошибка');
  });
  it('shows the record and the last ten runs', () => {
    const view = viewOfRecord({ servers: [{ serverId: 'x', name: 'X', state: 'problem', error: null, steps: [{ index: 0, state: 'planned', output: 'выполнится: a', label: 'Команда: a' }] }] }, t);
    expect(stepLine(view[0].steps[0])).toBe('1. Команда: a - будет выполнен');
    const runs = Array.from({ length: 12 }, (_, i) => ({ runId: `r${i}`, taskId: 'T', startedAt: i, servers: [{ state: 'done' }], cancelled: i === 11 }));
    const h = historyOf([...runs, { runId: 'o', taskId: 'other', startedAt: 99, servers: [] }], 'T');
    expect(h.map((r) => r.runId)).toEqual(['r11', 'r10', 'r9', 'r8', 'r7', 'r6', 'r5', 'r4', 'r3', 'r2']);
    expect(historyLine(h[0], () => 'T0')).toBe('T0 · готово 1 · остановлен');
  });
  it('list entries and import notes', () => {
    expect(listEntryText(task({ profiles: [{ name: 'p', serverIds: [], values: {} }] }))).toBe('шагов 1 · серверов 1 · сред 1');
    expect(importMessage([])).toBe('Задача загружена.');
    expect(importMessage(['a (u@h)', 'b (?@?)'])).toBe('Задача загружена. На этой машине не нашлись серверы: a (u@h), b (?@?) - отметьте нужные вручную.');
  });
});
