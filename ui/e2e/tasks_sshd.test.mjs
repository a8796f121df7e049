// End to end: the "Задачи" dialog in Debian's Chromium against vornik-devhost. Against
// Debian's sshd on 127.0.0.1 (its /bin/sh user, by key): a task built in the dialog with
// a secret variable, a command step and a port check is saved, dry-run, run for real
// with the secret typed in (shown masked), and lands in the history. Against a real
// systemd host (vornik_systemd_peer): the "Перезапуск службы с проверкой" template
// restarts a unit, dry run first, then for real, with per-step progress. An upload step
// takes its local folder from the folder picker and its dry run creates nothing; remote paths
// are picked on the server through a session of the picker's own.

import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, scriptDialogs, shellUser, startDevhost, startSshd, waitFor, withTimeout } from './harness.mjs';

const STEP_MS = 30000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();
const SECRET = 'Sekret-e2e-42';

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : false;

describe('the tasks dialog against vornik-devhost and sshd', { skip }, () => {
  let dirs = [];
  let sshd;
  let host;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    const sshDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    dirs = [sshDir, configDir, profileDir];
    const user = shellUser().name;
    sshd = await startSshd(sshDir);
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1280, height: 900 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
    const saved = await page.evaluate(
      (cfg) => window.api.servers.save(cfg),
      { name: 'taskhost', host: '127.0.0.1', port: sshd.port, username: user, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
    );
    assert.ok(saved?.id);
    await page.reload();
    // Tasks connect without asking: the host key is accepted once the usual way.
    await page.locator('[data-testid="rail-server"]', { hasText: 'taskhost' }).dblclick();
    await page.locator('[data-testid="hostkey-dialog"]').waitFor();
    await page.locator('[data-testid="hostkey-accept"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stop(host?.child);
    await stop(sshd?.child);
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-tasks-${name}.png`) });
  const dialog = () => page.locator('[data-testid="tasks-dialog"]');
  const step = (i) => dialog().locator('[data-testid="task-step-edit"]').nth(i);
  const runLine = () => dialog().locator('[data-testid="task-run-line"]');

  it('builds and saves a task with a secret variable', async () => {
    await page.evaluate(() => window.dispatchEvent(new Event('vornik:open-tasks')));
    await dialog().waitFor();
    await dialog().getByText('Задач пока нет.').waitFor();
    await dialog().locator('[data-testid="task-new"]').click();
    await dialog().locator('[data-testid="task-name"]').fill('Проверка e2e');
    await dialog().locator('[data-testid="task-server-pick"][data-server="taskhost"]').check();
    await dialog().locator('[data-testid="var-add"]').click();
    await dialog().locator('[data-testid="var-name"]').fill('pw');
    await dialog().locator('[data-testid="var-secret"]').check();
    await dialog().locator('[data-testid="step-kind"]').selectOption('command');
    await dialog().locator('[data-testid="step-add"]').click();
    await step(0).locator('[data-testid="step-command"]').fill('echo hello {{server.name}}; echo "pw={{pw}}"');
    await dialog().locator('[data-testid="step-kind"]').selectOption('healthcheck');
    await dialog().locator('[data-testid="step-add"]').click();
    await step(1).locator('[data-testid="step-check"]').selectOption('port');
    await step(1).locator('[data-testid="step-target"]').fill(`127.0.0.1:${sshd.port}`);
    await dialog().locator('[data-testid="task-save"]').click();
    await dialog().locator('[data-testid="task-entry"]', { hasText: 'Проверка e2e' }).waitFor();
    assert.match(await dialog().locator('[data-testid="task-entry"]').textContent(), /шагов 2 · серверов 1/);
    await shot('editor');
  });

  it('dry-runs the task without changing anything', async () => {
    await dialog().locator('[data-testid="task-dry-run"]').click();
    await dialog().locator('[data-testid="task-ask"]').waitFor();
    assert.ok(await dialog().locator('[data-testid="ask-start"]').isDisabled());
    await dialog().locator('[data-testid="ask-value"][data-name="pw"]').fill(SECRET);
    await dialog().locator('[data-testid="ask-start"]').click();
    await dialog().locator('[data-testid="task-run-line"]', { hasText: 'Пробный прогон: готово 1' }).waitFor();
    const steps = dialog().locator('[data-testid="task-step"]');
    assert.equal(await steps.count(), 2);
    assert.equal(await steps.nth(0).getAttribute('data-state'), 'planned');
    assert.match(await steps.nth(1).textContent(), /проверит 127\.0\.0\.1:\d+, попыток: 3/);
    assert.equal(await dialog().locator('[data-testid="task-history"]').count(), 0);
    await dialog().locator('[data-testid="task-progress"]').scrollIntoViewIfNeeded();
    await shot('dry-run');
  });

  it('runs it for real with the secret masked and keeps it in the history', async () => {
    await scriptDialogs(page, [true]);
    await dialog().locator('[data-testid="task-run"]').click();
    await dialog().locator('[data-testid="task-ask"]').waitFor();
    await dialog().locator('[data-testid="ask-value"][data-name="pw"]').fill(SECRET);
    await dialog().locator('[data-testid="ask-start"]').click();
    await runLine().filter({ hasText: /^готово 1$/ }).waitFor();
    const steps = dialog().locator('[data-testid="task-step"]');
    await steps.nth(1).locator('text=ответил с попытки 1 из 3').waitFor();
    const first = await steps.nth(0).textContent();
    assert.match(first, /1\. Команда: echo hello \{\{server\.name\}\}.* - готово/);
    assert.match(first, /hello taskhost/);
    assert.match(first, /pw=••••/);
    assert.ok(!(await dialog().textContent()).includes(SECRET));
    await dialog().locator('[data-testid="task-history"]').first().waitFor();
    assert.match(await dialog().locator('[data-testid="task-history"]').first().textContent(), / · готово 1$/);
    await dialog().locator('[data-testid="task-progress"]').scrollIntoViewIfNeeded();
    await shot('run');
    const runs = await page.evaluate(() => window.api.tasks.runs());
    assert.equal(runs.length, 1);
    assert.ok(!JSON.stringify(runs).includes(SECRET));
    const tasks = await page.evaluate(() => window.api.tasks.list());
    assert.ok(!JSON.stringify(tasks).includes(SECRET));
    assert.deepEqual(pageErrors, []);
  });

  it('picks a local folder for an upload and plans it without creating anything', async () => {
    const localDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-upload-'));
    dirs.push(localDir);
    writeFileSync(join(localDir, 'a.txt'), 'hello');
    const remoteDir = join(tmpdir(), `vornik-e2e-upload-target-${process.pid}`);
    await dialog().locator('[data-testid="step-kind"]').selectOption('upload');
    await dialog().locator('[data-testid="step-add"]').click();
    await scriptDialogs(page, [localDir]);
    await step(2).locator('[data-testid="step-pick-folder"]').click();
    await step(2).locator(`[data-testid="step-localPath"][value="${localDir}"]`).waitFor();
    await step(2).locator('[data-testid="step-remotePath"]').fill(remoteDir);
    await dialog().locator('[data-testid="task-dry-run"]').click();
    await dialog().locator('[data-testid="task-ask"]').waitFor();
    await dialog().locator('[data-testid="ask-value"][data-name="pw"]').fill(SECRET);
    await dialog().locator('[data-testid="ask-start"]').click();
    const steps = dialog().locator('[data-testid="task-step"]');
    await steps.nth(2).locator(`text=будет залито файлов: 1 (5 Б) в ${remoteDir} - каталога нет, он будет создан`).waitFor();
    assert.equal(await steps.nth(2).getAttribute('data-state'), 'planned');
    assert.ok(!existsSync(remoteDir));
    await dialog().locator('[data-testid="task-progress"]').scrollIntoViewIfNeeded();
    await shot('upload-plan');
    assert.deepEqual(pageErrors, []);
  });

  it('picks paths on the server through a session that closes with the picker', async () => {
    // The sshd is this machine: the tree is made here and read there by the test user.
    const root = mkdtempSync(join(tmpdir(), 'vornik-e2e-pick-'));
    dirs.push(root);
    mkdirSync(join(root, 'inner'));
    mkdirSync(join(root, 'logs'));
    writeFileSync(join(root, 'logs', 'app.log'), 'log');
    writeFileSync(join(root, 'top.txt'), 'top');
    for (const d of [root, join(root, 'inner'), join(root, 'logs')]) chmodSync(d, 0o755);
    // One child of the listening sshd per open connection.
    const connections = () => Number(execFileSync('sh', ['-c', `pgrep -c -P ${sshd.child.pid} || true`], { encoding: 'utf8' }).trim());
    const before = connections();
    const picker = () => page.locator('[data-testid="task-remote-picker"]');
    const entry = (name) => picker().locator(`[data-testid="task-remote-picker-entry"][data-name="${name}"]`);

    // An upload target is a folder: files show but cannot be taken.
    await step(2).locator('[data-testid="step-remotePath"]').fill(root);
    await step(2).locator('[data-testid="step-pick-remote"]').click();
    await entry('inner').waitFor();
    assert.match(await picker().locator('[data-testid="task-remote-picker-where"]').textContent(), new RegExp(`taskhost: ${root}$`));
    assert.deepEqual(await picker().locator('[data-testid="task-remote-picker-entry"]').evaluateAll((els) => els.map((e) => e.dataset.name)), ['..', 'inner', 'logs', 'top.txt']);
    assert.ok(await entry('top.txt').isDisabled());
    assert.ok(connections() > before);
    await entry('inner').click();
    await picker().getByText('Каталог пуст').waitFor();
    await shot('remote-picker');
    await picker().locator('[data-testid="task-remote-picker-here"]').click();
    await picker().waitFor({ state: 'detached' });
    assert.equal(await step(2).locator('[data-testid="step-remotePath"]').inputValue(), join(root, 'inner'));
    await waitFor(async () => connections(), (n) => n === before, 'the picker session closed');

    // A download takes a file; a path that is not there yet starts at its parent.
    await dialog().locator('[data-testid="step-kind"]').selectOption('download');
    await dialog().locator('[data-testid="step-add"]').click();
    await step(3).locator('[data-testid="step-remotePath"]').fill(join(root, 'not-yet'));
    await step(3).locator('[data-testid="step-pick-remote"]').click();
    await entry('logs').click();
    await entry('app.log').click();
    await picker().waitFor({ state: 'detached' });
    assert.equal(await step(3).locator('[data-testid="step-remotePath"]').inputValue(), join(root, 'logs', 'app.log'));
    await waitFor(async () => connections(), (n) => n === before, 'the picker session closed');

    // Cancelled: nothing taken, the session goes all the same.
    await step(3).locator('[data-testid="step-pick-remote"]').click();
    await entry('app.log').waitFor();
    await picker().getByRole('button', { name: 'Отмена' }).click();
    await picker().waitFor({ state: 'detached' });
    assert.equal(await step(3).locator('[data-testid="step-remotePath"]').inputValue(), join(root, 'logs', 'app.log'));
    await waitFor(async () => connections(), (n) => n === before, 'the picker session closed');
    assert.deepEqual(pageErrors, []);
  });
});

const PEER = process.env.VORNIK_SYSTEMD_PEER || (DEVHOST ? join(dirname(DEVHOST), '..', 'tests', 'vornik_systemd_peer') : '');
const skipSystemd = skip || (!PEER || !existsSync(PEER) ? 'vornik_systemd_peer is not built' : process.getuid?.() !== 0 ? 'the systemd host needs root' : false);

function startPeer() {
  const child = spawn(PEER, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const ready = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^VORNIK_PEER (\{.*\})$/m.exec(out);
      if (m) resolve(JSON.parse(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`vornik_systemd_peer exited with ${code}: ${err}`)));
  });
  // Building the root and booting systemd takes tens of seconds on a loaded machine.
  return withTimeout(ready, 240000, 'systemd host ready').then((info) => ({ child, ...info }));
}

describe('the service restart template against a systemd host', { skip: skipSystemd }, () => {
  const dirs = [];
  let peer;
  let host;
  let context;
  let page;
  const pageErrors = [];
  const inPeer = (...cmd) => execFileSync(peer.docker, ['-H', peer.dockerHost, 'exec', peer.container, ...cmd], { encoding: 'utf8' }).trim();

  before(async () => {
    peer = await startPeer();
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    dirs.push(configDir, profileDir);
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1280, height: 900 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
    // Root restarts the unit itself; the task asks nothing while it runs.
    const saved = await page.evaluate((cfg) => window.api.servers.save(cfg), {
      name: 'systemd-host',
      host: '127.0.0.1',
      port: peer.port,
      username: 'root',
      authType: 'key',
      privateKeyPath: peer.key,
      connection: 'ssh',
    });
    assert.ok(saved?.id);
    await page.reload();
    await page.locator('[data-testid="rail-server"]', { hasText: 'systemd-host' }).dblclick();
    await page.locator('[data-testid="hostkey-dialog"]').waitFor();
    await page.locator('[data-testid="hostkey-accept"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stop(host?.child);
    if (peer?.child) {
      peer.child.stdin.end();
      await withTimeout(new Promise((r) => peer.child.once('exit', r)), 60000, 'peer exit').catch(() => peer.child.kill('SIGKILL'));
    }
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-tasks-systemd-${name}.png`) });
  const dialog = () => page.locator('[data-testid="tasks-dialog"]');
  const step = (i) => dialog().locator('[data-testid="task-step-edit"]').nth(i);
  const fillAsk = async () => {
    await dialog().locator('[data-testid="task-ask"]').waitFor();
    await dialog().locator('[data-testid="ask-value"][data-name="service"]').fill(peer.demoUnit);
    await dialog().locator('[data-testid="ask-value"][data-name="token"]').fill(SECRET);
    await dialog().locator('[data-testid="ask-start"]').click();
  };

  it('makes the task from the template, dry-runs it, then restarts the unit', async () => {
    await page.evaluate(() => window.dispatchEvent(new Event('vornik:open-tasks')));
    await dialog().waitFor();
    await dialog().locator('[data-testid="task-template"]').selectOption('Перезапуск службы с проверкой');
    await dialog().getByText('Задача из шаблона «Перезапуск службы с проверкой». Отметьте серверы, проверьте значения и сохраните.').waitFor();
    assert.equal(await dialog().locator('[data-testid="task-name"]').inputValue(), 'Перезапуск службы');
    await dialog().locator('[data-testid="task-server-pick"][data-server="systemd-host"]').check();
    // No web server runs in the container: its own sshd port answers the check instead.
    await step(1).locator('[data-testid="step-check"]').selectOption('port');
    await step(1).locator('[data-testid="step-target"]').fill(`127.0.0.1:${peer.port}`);
    await dialog().locator('[data-testid="var-add"]').click();
    await dialog().locator('[data-testid="var-name"]').nth(2).fill('token');
    await dialog().locator('[data-testid="var-secret"]').nth(2).check();
    await dialog().locator('[data-testid="step-kind"]').selectOption('command');
    await dialog().locator('[data-testid="step-add"]').click();
    await step(3).locator('[data-testid="step-command"]').fill('echo token={{token}}');
    await dialog().locator('[data-testid="task-save"]').click();
    await dialog().locator('[data-testid="task-entry"]', { hasText: 'Перезапуск службы' }).waitFor();

    const before = inPeer('systemctl', 'show', '-p', 'InvocationID', '--value', `${peer.demoUnit}.service`);
    await dialog().locator('[data-testid="task-dry-run"]').click();
    await fillAsk();
    await dialog().locator('[data-testid="task-run-line"]', { hasText: 'Пробный прогон: готово 1' }).waitFor();
    const steps = dialog().locator('[data-testid="task-step"]');
    assert.match(await steps.nth(0).textContent(), new RegExp(`служба ${peer.demoUnit} есть, действие: restart`));
    assert.match(await steps.nth(2).textContent(), /только если задача на сервере остановится из-за ошибки/);
    assert.equal(inPeer('systemctl', 'show', '-p', 'InvocationID', '--value', `${peer.demoUnit}.service`), before);
    await dialog().locator('[data-testid="task-progress"]').scrollIntoViewIfNeeded();
    await shot('dry-run');

    await scriptDialogs(page, [true]);
    await dialog().locator('[data-testid="task-run"]').click();
    await fillAsk();
    await dialog().locator('[data-testid="task-run-line"]').filter({ hasText: /^готово 1$/ }).waitFor();
    assert.equal(await steps.nth(0).getAttribute('data-state'), 'done');
    assert.equal(await steps.nth(1).getAttribute('data-state'), 'done');
    assert.match(await steps.nth(2).textContent(), /не выполнялся: ошибок не было/);
    assert.match(await steps.nth(3).textContent(), /token=••••/);
    assert.ok(!(await dialog().textContent()).includes(SECRET));
    assert.notEqual(inPeer('systemctl', 'show', '-p', 'InvocationID', '--value', `${peer.demoUnit}.service`), before);
    await dialog().locator('[data-testid="task-history"]').first().waitFor();
    await dialog().locator('[data-testid="task-progress"]').scrollIntoViewIfNeeded();
    await shot('run');
    assert.deepEqual(pageErrors, []);
  });
});
