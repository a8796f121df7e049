// End-to-end: the server rail, form, palette, action log and settings against
// the real core behind vornik-devhost, in Debian's Chromium. The profile and
// the home folder are temporary; every wait is bounded.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { DEVHOST, STEP_MS, hasCommand, launchChromium, scriptDialogs, startDevhost, stopDevhost, waitFor } from './harness.mjs';

// A backup or the master password derives its key with scrypt (128 MiB): on a machine
// busy with other tests that alone can take longer than an ordinary step's bound.
const KEY_MS = 4 * STEP_MS;

const SSH_CONFIG = `Host web1
  HostName 192.0.2.10
  User deploy
  Port 2222

Host db1
  HostName 192.0.2.20
  User postgres
`;

const HOST_KEY = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG/g5KRM3bz+rvfW+OFoE5IhpzHXd3HunCaH5BF2kF1m';
const HOST_KEY_FP = 'SHA256:PSmMZS0W05VAyUr2EiXOXbpDsofKNfZE26c/+QfVMHM';

describe('servers, palette, action log and settings', { skip: !DEVHOST && 'VORNIK_DEVHOST is not set' }, () => {
  let configDir;
  let homeDir;
  let profileDir;
  let outDir;
  let host;
  let context;
  let page;

  const env = () => ({ HOME: homeDir, XDG_CONFIG_HOME: join(homeDir, '.config') });
  const servers = () => page.evaluate(() => window.api.servers.list());
  const rail = (name) => page.locator('[data-testid="rail-server"]', { hasText: name });
  const menuItem = (label) => page.locator('[data-testid="context-menu"] .ctx-item', { hasText: label }).first();

  async function openHome() {
    await page.goto(host.url);
    await page.locator('[data-testid="server-rail"]').waitFor();
  }

  async function restart() {
    await stopDevhost(host);
    host = await startDevhost(configDir, env());
    await page.goto(host.url);
  }

  async function fillForm(fields) {
    const form = page.locator('[data-testid="server-form"]');
    await form.waitFor();
    for (const [id, value] of Object.entries(fields)) await form.locator(`[data-testid="${id}"]`).fill(value);
    await form.locator('[data-testid="f-save"]').click();
    await form.waitFor({ state: 'detached' });
  }

  async function openSettings() {
    await page.keyboard.press('Control+Comma');
    await page.locator('[data-testid="settings"]').waitFor();
  }

  before(async () => {
    configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-srv-config-'));
    homeDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-srv-home-'));
    profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-srv-chromium-'));
    outDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-srv-out-'));
    mkdirSync(join(homeDir, '.ssh'), { recursive: true });
    writeFileSync(join(homeDir, '.ssh', 'config'), SSH_CONFIG);
    writeFileSync(join(homeDir, '.ssh', 'known_hosts'), `[192.0.2.50]:2200 ${HOST_KEY}\n`);
    host = await startDevhost(configDir, env());
    ({ context, page } = await launchChromium(profileDir));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    for (const d of [configDir, homeDir, profileDir, outDir]) if (d) rmSync(d, { recursive: true, force: true });
  });

  it('creates, edits, reorders and deletes a server', async () => {
    await openHome();
    await page.locator('[data-testid="empty-main"]', { hasText: 'Серверов пока нет.' }).waitFor();
    await page.locator('[data-testid="empty-add"]').click();
    await fillForm({ 'f-name': 'alpha', 'f-host': '192.0.2.1', 'f-user': 'admin', 'f-password': 'pw-one-secret' });
    await rail('alpha').waitFor();

    let list = await servers();
    assert.equal(list.length, 1);
    assert.equal(list[0].name, 'alpha');
    assert.equal('password' in list[0], false);
    const id = list[0].id;
    const secrets = readFileSync(join(configDir, 'secrets.json'), 'utf8');
    assert.ok(secrets.includes(id), 'the password went to the secrets file');
    assert.ok(!secrets.includes('pw-one-secret'), 'the secret is not stored in the clear');
    assert.ok(!readFileSync(join(configDir, 'servers.json'), 'utf8').includes('pw-one-secret'));

    for (const name of ['beta', 'gamma']) {
      await page.locator('[data-testid="rail-add"]').click();
      await fillForm({ 'f-name': name, 'f-host': `${name}.example`, 'f-group': 'web', 'f-tags': 'Web, web, db' });
      await rail(name).waitFor();
    }
    list = await servers();
    assert.deepEqual(list.find((s) => s.name === 'beta').tags, ['web', 'db']);

    // Edit without typing a password: the stored secret stays.
    await rail('alpha').click({ button: 'right' });
    await menuItem('Изменить').click();
    await fillForm({ 'f-name': 'alpha-2' });
    await rail('alpha-2').waitFor();
    list = await servers();
    assert.equal(list.find((s) => s.id === id).name, 'alpha-2');
    assert.ok(readFileSync(join(configDir, 'secrets.json'), 'utf8').includes(id));

    // A search narrows the rail.
    await page.locator('[data-testid="rail-search"]').fill('tag:web gam');
    await waitFor(() => page.locator('[data-testid="rail-server"]').count(), (n) => n === 1, 'search hits');
    await page.locator('[data-testid="rail-search"]').fill('');

    // Drag gamma above beta inside the group.
    await rail('gamma').dragTo(rail('beta'), { targetPosition: { x: 30, y: 4 } });
    list = await waitFor(servers, (l) => l.find((s) => s.name === 'gamma').order === 0, 'gamma first after the drag');
    assert.equal(list.find((s) => s.name === 'beta').order, 1);
    // The rail redraws from the list it reads again after the save.
    await waitFor(
      () => page.locator('[data-testid="rail-server"] .rail-name').allTextContents(),
      (names) => names.indexOf('gamma') < names.indexOf('beta'),
      'rail order after the drag',
    );

    // Delete beta after confirming.
    await scriptDialogs(page, [true]);
    await rail('beta').click({ button: 'right' });
    await menuItem('Удалить').click();
    await waitFor(servers, (l) => !l.some((s) => s.name === 'beta'), 'beta deleted');
    await rail('beta').waitFor({ state: 'detached' });
  });

  it('imports the OpenSSH client configuration', async () => {
    await page.locator('[data-testid="rail-import"]').click();
    await page.locator('[data-testid="import-sshConfig"]').click();
    await rail('web1').waitFor();
    await rail('db1').waitFor();
    const web1 = (await servers()).find((s) => s.name === 'web1');
    assert.equal(web1.host, '192.0.2.10');
    assert.equal(web1.port, 2222);
    assert.equal(web1.username, 'deploy');
    assert.equal(await rail('web1').locator('.rail-sub').textContent(), 'deploy@192.0.2.10');
  });

  it('the palette finds a server by a subsequence and opens the action log, which verifies and exports', async () => {
    // A few logged actions: the journal turned off and on again.
    await openSettings();
    await page.locator('[data-testid="s-actionLog"]').uncheck();
    await waitFor(() => page.evaluate(() => window.api.settings.get()), (s) => s.actionLog === false, 'log off');
    await page.locator('[data-testid="s-actionLog"]').check();
    await waitFor(() => page.evaluate(() => window.api.settings.get()), (s) => s.actionLog !== false, 'log on');
    await page.locator('[data-testid="s-done"]').click();

    await page.keyboard.press('Control+Shift+P');
    await page.locator('[data-testid="palette-input"]').fill('wb1');
    const first = page.locator('[data-testid="palette-item"]').first();
    assert.match(await first.textContent(), /web1/);
    await page.locator('[data-testid="palette-input"]').fill('журнал действий');
    await page.keyboard.press('Enter');
    const log = page.locator('[data-testid="action-log"]');
    await log.waitFor();
    await log.locator('[data-testid="al-row"][data-action="journal.enabled"]').first().waitFor();
    await log.locator('[data-testid="al-row"][data-action="journal.disabled"]').first().waitFor();
    await log.locator('[data-testid="al-row"][data-action="app.start"]').first().waitFor();
    assert.match(await log.locator('[data-testid="al-row"][data-action="journal.enabled"] td').nth(3).first().textContent(), /Журнал включён/);

    await log.locator('[data-testid="al-search"]').fill('выключен');
    await waitFor(() => log.locator('[data-testid="al-row"]').count(), (n) => n >= 1, 'search rows');
    for (const a of await log.locator('[data-testid="al-row"]').evaluateAll((rows) => rows.map((r) => r.dataset.action)))
      assert.equal(a, 'journal.disabled');
    await log.locator('[data-testid="al-search"]').fill('');

    await log.locator('[data-testid="al-verify"]').click();
    await log.locator('[data-testid="al-note"]', { hasText: 'Цепочка цела:' }).waitFor();

    const exportPath = join(outDir, 'actions.jsonl');
    await scriptDialogs(page, [exportPath]);
    await log.locator('[data-testid="al-export"]').click();
    const note = await log.locator('[data-testid="al-note"]', { hasText: 'Выгружено записей:' }).textContent();
    const m = /^Выгружено записей: (\d+) - (.+)$/.exec(note);
    assert.ok(m, note);
    assert.equal(m[2], exportPath);
    const lines = readFileSync(exportPath, 'utf8').split('\n').filter(Boolean);
    assert.equal(lines.length, Number(m[1]));
    await page.keyboard.press('Escape');
  });

  // The action log may still be open from the test before: close it when it is, without
  // waiting a step's bound for a button that is not there.
  async function closeActionLog() {
    const close = page.locator('[data-testid="action-log"] button', { hasText: 'Закрыть' });
    if (await close.isVisible()) await close.click().catch(() => {});
  }

  it('a change in the settings dialog reaches the work area at once', async () => {
    await closeActionLog();
    await openSettings();
    const density = () => page.evaluate(() => document.documentElement.dataset.density);
    // The work area lays the page out; it must see the dialog's change without a restart.
    await page.locator('[data-testid="s-density"]').check();
    await waitFor(density, (d) => d === 'compact', 'compact layout applied');
    await page.locator('[data-testid="s-density"]').uncheck();
    await waitFor(density, (d) => d === 'comfortable', 'comfortable layout applied');
    await page.locator('[data-testid="s-done"]').click();
  });

  it('a settings change survives a restart', async () => {
    await closeActionLog();
    await openSettings();
    await page.locator('[data-testid="s-autoReconnect"]').check();
    await page.locator('[data-testid="s-theme"]').selectOption('Nord');
    await page.locator('[data-testid="s-th-load-warn"]').fill('0,8');
    await waitFor(
      () => page.evaluate(() => window.api.settings.get()),
      (s) => s.autoReconnect === true && s.theme === 'Nord' && s.healthThresholds?.load?.warn === 0.8,
      'settings saved',
    );
    await restart();
    await page.locator('[data-testid="server-rail"]').waitFor();
    await openSettings();
    assert.equal(await page.locator('[data-testid="s-autoReconnect"]').isChecked(), true);
    assert.equal(await page.locator('[data-testid="s-theme"]').inputValue(), 'Nord');
    assert.equal(await page.locator('[data-testid="s-th-load-warn"]').inputValue(), '0.8');
    await page.locator('[data-testid="s-done"]').click();
  });

  // Runs once the core has the known-hosts commands.
  it('imports the OpenSSH known hosts and forgets one', async (t) => {
    if (!(await hasCommand(page, 'knownhosts_list'))) return t.skip('the core has no known-hosts commands yet');
    await openSettings();
    await page.locator('[data-testid="s-hosts-line"]', { hasText: 'Пока пусто' }).waitFor();
    await page.locator('[data-testid="s-hosts-import"]').click();
    await page.locator('.settings .note', { hasText: 'Импортировано записей: 1' }).waitFor();
    const row = page.locator('[data-testid="s-host"]').first();
    await row.waitFor();
    assert.equal(await row.locator('code').textContent(), HOST_KEY_FP);
    const hostText = await row.locator('.grow').textContent();
    assert.match(hostText, /192\.0\.2\.50/);
    await page.locator('[data-testid="s-hosts-line"]', { hasText: 'Хостов: 1.' }).waitFor();
    await row.locator('button[title="Забыть этот хост"]').click();
    await page.locator('.settings .note', { hasText: `Забыт: ${hostText}` }).waitFor();
    await page.locator('[data-testid="s-hosts-line"]', { hasText: 'Пока пусто' }).waitFor();
    await page.locator('[data-testid="s-done"]').click();
  });

  // Runs once the core has the backup commands.
  it('exports a backup through a scripted save dialog and previews it', async (t) => {
    if (!(await hasCommand(page, 'vault_status'))) return t.skip('the core has no backup commands yet');
    if (!(await hasCommand(page, 'backup_export', { password: '', path: '' }))) return t.skip('the core has no backup commands yet');
    const file = join(outDir, 'profile.tbk');
    // Two servers that start local programs: the import keeps only the one allowed.
    await page.evaluate(async () => {
      for (const name of ['px1', 'px2'])
        await window.api.servers.save({ id: '', name, host: `${name}.example`, port: 22, username: 'root', authType: 'agent', connection: 'ssh', proxyCommand: `nc-${name} %h %p` });
    });
    await openSettings();
    await page.locator('[data-testid="s-backup-export"]').click();
    await page.locator('[data-testid="s-pw1"]').fill('backup-pass-123');
    await page.locator('[data-testid="s-pw2"]').fill('backup-pass-123');
    await scriptDialogs(page, [file]);
    await page.locator('[data-testid="s-pw-ok"]').click();
    await page.locator('[data-testid="s-sec-note"]', { hasText: `Бэкап сохранён: ${file}` }).waitFor({ timeout: KEY_MS });
    assert.ok(existsSync(file));

    await page.locator('[data-testid="s-backup-import"]').click();
    await page.locator('[data-testid="s-pw1"]').fill('backup-pass-123');
    await scriptDialogs(page, [file]);
    await page.locator('[data-testid="s-pw-ok"]').click();
    const summary = await page.locator('[data-testid="s-preview-summary"]').textContent({ timeout: KEY_MS });
    const count = (await servers()).length;
    assert.match(summary, new RegExp(`^Серверов: ${count}, сниппетов: 0, профилей: 0, задач: 0\\.`));
    const preview = page.locator('[data-testid="s-preview"]');
    assert.equal(await preview.locator('input[type="checkbox"]').count(), 2);
    await preview.locator('label', { hasText: 'Разрешить для «px1»:' }).locator('input').check();
    await page.locator('[data-testid="s-preview-import"]').click();
    const note = await page.locator('[data-testid="s-sec-note"]', { hasText: 'Импортировано серверов:' }).textContent({ timeout: KEY_MS });
    assert.match(note, /команд-посредников разрешено: 1/);
    const after = await servers();
    assert.ok(after.some((s) => s.name === 'px1' && s.proxyCommand === 'nc-px1 %h %p'), 'the allowed command is kept');
    for (const s of after.filter((x) => x.name === 'px2')) assert.ok(!s.proxyCommand, `px2 keeps no command: ${JSON.stringify(s.proxyCommand)}`);
    await page.locator('[data-testid="s-done"]').click();
  });

  // Runs once the core has the vault commands.
  it('enables the master password, and after a restart the main view waits for it', async (t) => {
    if (!(await hasCommand(page, 'vault_status'))) return t.skip('the core has no vault commands yet');
    await openSettings();
    await page.locator('[data-testid="s-vault-enable"]').click();
    await page.locator('[data-testid="s-pw1"]').fill('Tr0ub4dor-e2e-vault');
    await page.locator('[data-testid="s-pw2"]').fill('different');
    await page.locator('[data-testid="s-pw-ok"]').click();
    await page.locator('[data-testid="s-pw-error"]', { hasText: 'Пароли не совпадают' }).waitFor();
    await page.locator('[data-testid="s-pw2"]').fill('Tr0ub4dor-e2e-vault');
    await page.locator('[data-testid="s-pw-ok"]').click();
    await page.locator('[data-testid="s-sec-note"]', { hasText: 'Мастер-пароль включён' }).waitFor({ timeout: KEY_MS });
    await page.locator('[data-testid="s-vault-state"]', { hasText: 'Включён - спрашивается при запуске' }).waitFor();

    await restart();
    await page.locator('[data-testid="unlock"]').waitFor();
    assert.equal(await page.locator('[data-testid="server-rail"]').count(), 0);
    await page.locator('[data-testid="unlock-input"]').fill('wrong-password');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="unlock-error"]', { hasText: 'Неверный пароль' }).waitFor({ timeout: KEY_MS });
    assert.equal(await page.locator('[data-testid="unlock-input"]').inputValue(), '');
    await page.locator('[data-testid="unlock-input"]').fill('Tr0ub4dor-e2e-vault');
    await page.locator('[data-testid="unlock-button"]').click();
    await page.locator('[data-testid="server-rail"]').waitFor({ timeout: KEY_MS });
    await rail('alpha-2').waitFor();
  });
});

describe('importers offered by the stores on this machine', { skip: !DEVHOST && 'VORNIK_DEVHOST is not set' }, () => {
  let configDir;
  let homeDir;
  let profileDir;
  let host;
  let context;
  let page;

  const env = () => ({ HOME: homeDir, XDG_CONFIG_HOME: join(homeDir, '.config') });
  const offered = (selector) =>
    page.locator(selector).evaluateAll((els) => els.map((e) => e.dataset.testid));

  // The menu and the empty main area both show the offered importers once the
  // probe of the home folder has answered (until then every importer is shown).
  async function expectOffered(ids) {
    const empty = ids.map((id) => `empty-import-${id}`);
    await waitFor(() => offered('[data-testid^="empty-import-"]'), (got) => JSON.stringify(got) === JSON.stringify(empty), 'importers of the empty main area');
    await page.locator('[data-testid="rail-import"]').click();
    await page.locator('[data-testid="import-menu"]').waitFor();
    assert.deepEqual(await offered('[data-testid="import-menu"] [data-testid^="import-"]'), ids.map((id) => `import-${id}`));
    await page.locator('[data-testid="rail-import"]').click();
    await page.locator('[data-testid="import-menu"]').waitFor({ state: 'detached' });
  }

  before(async () => {
    configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-imp-config-'));
    homeDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-imp-home-'));
    profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-imp-chromium-'));
    host = await startDevhost(configDir, env());
    ({ context, page } = await launchChromium(profileDir));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    for (const d of [configDir, homeDir, profileDir]) if (d) rmSync(d, { recursive: true, force: true });
  });

  it('offers only the OpenSSH importer in an empty home, and PuTTY once its sessions exist', async () => {
    await page.goto(host.url);
    await page.locator('[data-testid="empty-main"]', { hasText: 'Серверов пока нет.' }).waitFor();
    await expectOffered(['sshConfig']);

    mkdirSync(join(homeDir, '.putty', 'sessions'), { recursive: true });
    writeFileSync(join(homeDir, '.putty', 'sessions', 'edge%20box'), 'HostName=192.0.2.77\nUserName=ops\nPortNumber=2201\n');
    await page.reload();
    await page.locator('[data-testid="empty-main"]', { hasText: 'Серверов пока нет.' }).waitFor();
    await expectOffered(['sshConfig', 'putty']);

    await page.locator('[data-testid="empty-import-putty"]').click();
    await page.locator('[data-testid="rail-server"]', { hasText: 'edge box' }).waitFor();
    const list = await page.evaluate(() => window.api.servers.list());
    assert.equal(list.length, 1);
    assert.equal(list[0].name, 'edge box');
    assert.equal(list[0].host, '192.0.2.77');
    assert.equal(list[0].port, 2201);
    assert.equal(list[0].username, 'ops');
  });
});
