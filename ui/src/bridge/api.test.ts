import { describe, expect, it, vi } from 'vitest';
import { createApi, type Api } from './api';
import { Bridge } from './bridge';
import { FakeTransport } from './fake';

const tick = () => new Promise((r) => setTimeout(r, 0));
const NOW = new Date('2024-03-09T23:30:00Z');

function setup() {
  const t = new FakeTransport('main');
  const api = createApi(new Bridge(t), { now: () => NOW });
  return { t, api };
}

describe('window.api plain methods send the native command with exactly its keys', () => {
  const cases: Array<[string, (a: Api) => unknown, string, Record<string, unknown>]> = [
    ['clipboard.write', (a) => a.clipboard.write('hi'), 'clipboard_write', { text: 'hi' }],
    ['clipboard.read', (a) => a.clipboard.read(), 'clipboard_read', {}],
    ['settings.get', (a) => a.settings.get(), 'settings_get', {}],
    ['settings.set', (a) => a.settings.set({ theme: 'dark' }), 'settings_set', { patch: { theme: 'dark' } }],
    ['servers.list', (a) => a.servers.list(), 'servers_list', {}],
    ['servers.save', (a) => a.servers.save({ id: '', name: 'n' }), 'servers_save', { cfg: { id: '', name: 'n' } }],
    ['servers.remove', (a) => a.servers.remove('s1'), 'servers_delete', { id: 's1' }],
    ['servers.reorder', (a) => a.servers.reorder([{ id: 'a', order: 0 }]), 'servers_reorder', { items: [{ id: 'a', order: 0 }] }],
    ['servers.importSshConfig', (a) => a.servers.importSshConfig(), 'servers_import_ssh_config', {}],
    ['servers.importPutty', (a) => a.servers.importPutty(), 'servers_import_putty', {}],
    ['servers.importMobaxterm', (a) => a.servers.importMobaxterm(), 'servers_import_mobaxterm', {}],
    ['servers.importXshell', (a) => a.servers.importXshell(), 'servers_import_xshell', {}],
    ['servers.importSecurecrt', (a) => a.servers.importSecurecrt(), 'servers_import_securecrt', {}],
    ['snippets.list', (a) => a.snippets.list(), 'snippets_list', {}],
    ['snippets.save', (a) => a.snippets.save({ id: 'x' }), 'snippets_save', { s: { id: 'x' } }],
    ['snippets.remove', (a) => a.snippets.remove('x'), 'snippets_delete', { id: 'x' }],
    ['workspaces.list', (a) => a.workspaces.list(), 'workspaces_list', {}],
    ['workspaces.save', (a) => a.workspaces.save({ id: 'w' }), 'workspaces_save', { p: { id: 'w' } }],
    ['workspaces.remove', (a) => a.workspaces.remove('w'), 'workspaces_delete', { id: 'w' }],
    ['layout.get', (a) => a.layout.get(), 'layout_get', {}],
    ['layout.set', (a) => a.layout.set([{ id: 't' }]), 'layout_set', { tabs: [{ id: 't' }] }],
    ['auxLayout.get', (a) => a.auxLayout.get(), 'aux_layout_get', {}],
    ['auxLayout.set', (a) => a.auxLayout.set({ windows: [] }), 'aux_layout_set', { layout: { windows: [] } }],
    ['vault.status', (a) => a.vault.status(), 'vault_status', {}],
    ['vault.unlock', (a) => a.vault.unlock('pw'), 'vault_unlock', { password: 'pw' }],
    ['vault.enable', (a) => a.vault.enable('pw'), 'vault_enable', { password: 'pw' }],
    ['vault.disable', (a) => a.vault.disable('pw'), 'vault_disable', { password: 'pw' }],
    [
      'backup.import',
      (a) => a.backup.import('pw', '/b.tbk', 'ab12', [0, 2]),
      'backup_import',
      { password: 'pw', path: '/b.tbk', expectedSha256: 'ab12', acceptedProxyCommands: [0, 2] },
    ],
    ['policy.status', (a) => a.policy.status(), 'policy_status', {}],
    ['actionLog.list', (a) => a.actionLog.list(100), 'action_log_list', { limit: 100 }],
    ['actionLog.list without limit sends null', (a) => a.actionLog.list(), 'action_log_list', { limit: null }],
    ['actionLog.verify', (a) => a.actionLog.verify(), 'action_log_verify', {}],
    ['actionLog.status', (a) => a.actionLog.status(), 'action_log_status', {}],
    ['app.paths', (a) => a.app.paths(), 'app_paths', {}],
    ['multi.exec without options', (a) => a.multi.exec(['a'], 'uptime'), 'multi_exec', { serverIds: ['a'], command: 'uptime' }],
    [
      'multi.exec with options',
      (a) => a.multi.exec(['a', 'b'], 'id', { concurrency: 8, timeoutSec: 30 }),
      'multi_exec',
      { serverIds: ['a', 'b'], command: 'id', concurrency: 8, timeoutSec: 30 },
    ],
    ['multi.cancel', (a) => a.multi.cancel(), 'multi_exec_cancel', {}],
    ['diff.files', (a) => a.diff.files({ path: '/a' }, { path: '/b' }, 'j1'), 'tools_diff', { a: { path: '/a' }, b: { path: '/b' }, jobId: 'j1' }],
    ['diff.cancel', (a) => a.diff.cancel('j1'), 'tools_diff_cancel', { jobId: 'j1' }],
  ];
  it.each(cases)('%s', (_name, call, cmd, args) => {
    const { t, api } = setup();
    void call(api);
    expect(t.commands()).toHaveLength(1);
    expect(t.commands()[0].cmd).toBe(cmd);
    expect(t.commands()[0].args).toEqual(args);
  });
});

/** Answers the dialog with `answer`, then the command with `result`. */
async function withDialog(t: FakeTransport, dialogCmd: string, answer: unknown, result?: unknown) {
  await tick();
  t.reply(dialogCmd, true, answer);
  await tick();
  const cmd = t.commands().find((c) => !c.cmd.startsWith('plugin:'));
  if (cmd) t.sink.reply(cmd.id, true, result);
  return cmd;
}

describe('methods with a file dialog first', () => {
  it('backup.export asks where to save with a dated default name and the backup filter', async () => {
    const { t, api } = setup();
    const p = api.backup.export('pw');
    await tick();
    expect(t.last('plugin:dialog|save')?.args).toEqual({
      options: { title: 'Сохранить бэкап', defaultPath: 'vornik-backup-2024-03-09.tbk', filters: [{ name: 'Vornik backup', extensions: ['tbk'] }] },
    });
    const cmd = await withDialog(t, 'plugin:dialog|save', '/home/u/b.tbk', { saved: true, sha256: 'x' });
    expect(cmd?.cmd).toBe('backup_export');
    expect(cmd?.args).toEqual({ password: 'pw', path: '/home/u/b.tbk' });
    await expect(p).resolves.toEqual({ saved: true, sha256: 'x' });
  });

  it.each<[string, (a: Api) => Promise<unknown>, string, unknown]>([
    ['backup.export', (a) => a.backup.export('pw'), 'plugin:dialog|save', { saved: false }],
    ['backup.preview', (a) => a.backup.preview('pw'), 'plugin:dialog|open', { previewed: false }],
    ['actionLog.exportAll', (a) => a.actionLog.exportAll(), 'plugin:dialog|save', { saved: false }],
    ['keygen.save', (a) => a.keygen.save({ k: 1 }, 'id_ed25519'), 'plugin:dialog|save', { saved: false }],
    ['exportText', (a) => a.exportText('t', 'fleet-report.txt'), 'plugin:dialog|save', { saved: false }],
  ])('%s cancelled sends no command', async (_n, call, dialog, expected) => {
    const { t, api } = setup();
    const p = call(api);
    await withDialog(t, dialog, null);
    await expect(p).resolves.toEqual(expected);
    expect(t.commands().filter((c) => !c.cmd.startsWith('plugin:'))).toEqual([]);
  });

  it('backup.preview adds previewed and the path to the command result', async () => {
    const { t, api } = setup();
    const p = api.backup.preview('pw');
    await tick();
    expect(t.last('plugin:dialog|open')?.args).toEqual({ options: { title: 'Файл бэкапа', filters: [{ name: 'Vornik backup', extensions: ['tbk'] }] } });
    const cmd = await withDialog(t, 'plugin:dialog|open', '/b.tbk', { servers: 2 });
    expect(cmd?.args).toEqual({ password: 'pw', path: '/b.tbk' });
    await expect(p).resolves.toEqual({ servers: 2, previewed: true, path: '/b.tbk' });
  });

  it('actionLog.exportAll answers saved, path and the count', async () => {
    const { t, api } = setup();
    const p = api.actionLog.exportAll();
    await tick();
    expect(t.last('plugin:dialog|save')?.args).toEqual({
      options: { title: 'Выгрузить журнал действий', defaultPath: 'vornik-actions-2024-03-09.jsonl', filters: [{ name: 'JSON Lines', extensions: ['jsonl'] }] },
    });
    const cmd = await withDialog(t, 'plugin:dialog|save', '/a.jsonl', 17);
    expect(cmd).toMatchObject({ cmd: 'action_log_export', args: { path: '/a.jsonl' } });
    await expect(p).resolves.toEqual({ saved: true, path: '/a.jsonl', count: 17 });
  });

  it('keygen.save uses the caller default name', async () => {
    const { t, api } = setup();
    const p = api.keygen.save({ type: 'ed25519' }, 'id_ed25519');
    await tick();
    expect(t.last('plugin:dialog|save')?.args).toEqual({ options: { title: 'Сохранить приватный ключ', defaultPath: 'id_ed25519' } });
    const cmd = await withDialog(t, 'plugin:dialog|save', '/k', { saved: true });
    expect(cmd).toMatchObject({ cmd: 'keygen_save', args: { path: '/k', key: { type: 'ed25519' } } });
    await expect(p).resolves.toEqual({ saved: true });
  });

  it('exportText writes the content and answers saved with the path', async () => {
    const { t, api } = setup();
    const p = api.exportText('report body', 'vornik-errors-1.txt');
    await tick();
    expect(t.last('plugin:dialog|save')?.args).toEqual({
      options: { title: 'Сохранить отчёт', defaultPath: 'vornik-errors-1.txt', filters: [{ name: 'Text', extensions: ['txt', 'log'] }] },
    });
    const cmd = await withDialog(t, 'plugin:dialog|save', '/r.txt', null);
    expect(cmd).toMatchObject({ cmd: 'export_text_file', args: { path: '/r.txt', content: 'report body' } });
    await expect(p).resolves.toEqual({ saved: true, path: '/r.txt' });
  });

  it('a failing command after the dialog rejects with its error', async () => {
    const { t, api } = setup();
    const p = api.exportText('x', 'a.txt');
    await tick();
    t.reply('plugin:dialog|save', true, '/ro/a.txt');
    await tick();
    t.reply('export_text_file', false, 'Не удалось записать файл: Permission denied (os error 13)');
    await expect(p).rejects.toBe('Не удалось записать файл: Permission denied (os error 13)');
  });
});

describe('messages and confirmations', () => {
  it('confirm shows Vornik, a warning and the Да/Отмена pair, true on Да', async () => {
    const { t, api } = setup();
    const p = api.dialogs.confirm('Удалить сервер?');
    expect(t.last('plugin:dialog|message')?.args).toEqual({
      message: 'Удалить сервер?',
      title: 'Vornik',
      kind: 'warning',
      buttons: { OkCancelCustom: ['Да', 'Отмена'] },
    });
    t.reply('plugin:dialog|message', true, 'Да');
    await expect(p).resolves.toBe(true);
  });

  it.each<[string, unknown, boolean]>([
    ['the cancel label', 'Отмена', false],
    ['a standard label', 'Yes', false],
    ['a scripted true', true, true],
    ['a scripted false', false, false],
  ])('confirm answered with %s', async (_n, answer, expected) => {
    const { t, api } = setup();
    const p = api.dialogs.confirm('?');
    t.reply('plugin:dialog|message', true, answer);
    await expect(p).resolves.toBe(expected);
  });

  it('confirm yields false when the dialog itself fails', async () => {
    const { t, api } = setup();
    const p = api.dialogs.confirm('?');
    t.reply('plugin:dialog|message', false, 'no display');
    await expect(p).resolves.toBe(false);
  });

  it.each<[string, { okLabel?: string; cancelLabel?: string }, unknown, string]>([
    ['no labels: the standard yes/no pair', {}, 'YesNo', 'Yes'],
    ['only ok: ok and the default No', { okLabel: 'Принять' }, { OkCancelCustom: ['Принять', 'No'] }, 'Принять'],
    ['only cancel: the default Yes and cancel', { cancelLabel: 'Нет' }, { OkCancelCustom: ['Yes', 'Нет'] }, 'Yes'],
  ])('ask with %s', async (_n, labels, buttons, okAnswer) => {
    const { t, api } = setup();
    const p = api.dialogs.ask('q', labels);
    expect(t.last('plugin:dialog|message')?.args.buttons).toEqual(buttons);
    t.reply('plugin:dialog|message', true, okAnswer);
    await expect(p).resolves.toBe(true);
  });

  it.each<[string, { okLabel?: string; cancelLabel?: string }, unknown]>([
    ['an ok-only label as one custom button', { okLabel: 'Понятно' }, { OkCustom: 'Понятно' }],
    ['ok and cancel as a custom pair', { okLabel: 'A', cancelLabel: 'B' }, { OkCancelCustom: ['A', 'B'] }],
    ['no labels as the plain ok', {}, 'Ok'],
  ])('message sends %s', (_n, labels, buttons) => {
    const { t, api } = setup();
    void api.dialogs.message('text', { title: 'T', kind: 'error', ...labels });
    expect(t.last('plugin:dialog|message')?.args).toEqual({ message: 'text', title: 'T', kind: 'error', buttons });
  });
});

describe('events through window.api', () => {
  it('listen hands the payload only and unsubscribes', () => {
    const { t, api } = setup();
    const h = vi.fn();
    const off = api.listen('session-exit', h);
    t.sink.event('session-exit', { id: 'a', reason: 'user' });
    off();
    t.sink.event('session-exit', { id: 'b' });
    expect(h.mock.calls).toEqual([[{ id: 'a', reason: 'user' }]]);
  });
});

describe('input and texts that are checked before they are sent', () => {
  it('session.write sends one call at a time per session, in order', async () => {
    const { t, api } = setup();
    api.session.write('s1', 'a');
    api.session.write('s1', 'b');
    api.session.write('s2', 'c');
    expect(t.commands().map((c) => [c.cmd, c.args])).toEqual([
      ['session_write', { id: 's1', data: 'a' }],
      ['session_write', { id: 's2', data: 'c' }],
    ]);
    t.sink.reply(t.commands()[0].id, true, null);
    await tick();
    expect(t.commands().at(-1)?.args).toEqual({ id: 's1', data: 'b' });
  });

  it('tools.hash refuses a text over the bound without sending it', async () => {
    const { t, api } = setup();
    await expect(api.tools.hash('sha256', 'a'.repeat(32 * 1024 * 1024 + 1))).rejects.toBe(
      'Текст слишком велик: 33 МиБ при пределе 32 МиБ',
    );
    expect(t.commands()).toEqual([]);
  });
});
