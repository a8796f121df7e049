// End to end: the Docker tool in Debian's Chromium against vornik-devhost, a private
// Docker engine and Debian's sshd on 127.0.0.1, whose /bin/sh user reaches the engine
// through DOCKER_HOST. The list shows CPU and MEM, a detail follows a Cyrillic log and
// stops it, the log moves to its own window, a Compose project goes up and down, and
// "Shell" types its command into the terminal.

import { existsSync, mkdtempSync, rmSync, writeFileSync, mkdirSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  CHROMIUM,
  DEVHOST,
  DOCKERD,
  SSHD,
  importBusybox,
  installComposePlugin,
  launchChromium,
  scriptDialogs,
  shellUser,
  startDevhost,
  startDockerd,
  startSshd,
  staticBusybox,
  stopDockerd,
  withTimeout,
} from './harness.mjs';

const STEP_MS = 30000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();
const root = process.getuid?.() === 0;

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

const skip = !DEVHOST
  ? 'VORNIK_DEVHOST is not set'
  : !existsSync(SSHD) || !existsSync(DOCKERD) || !root || !staticBusybox()
    ? 'needs root, sshd, dockerd and busybox-static'
    : !existsSync(CHROMIUM)
      ? 'no chromium'
      : false;

const idle = (before = '') => `trap 'exit 0' TERM; ${before} while true; do sleep 1; done`;

describe('the Docker tool against vornik-devhost, sshd and a real engine', { skip }, () => {
  let dirs = [];
  let engine;
  let sshd;
  let host;
  let context;
  let page;
  let composeFile;
  const pageErrors = [];

  before(async () => {
    const engineDir = mkdtempSync(join(tmpdir(), 'vk-dk-'));
    const sshDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    const projectDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-compose-'));
    dirs = [sshDir, configDir, profileDir, projectDir, engineDir];
    engine = await startDockerd(engineDir);
    const image = importBusybox(engine, 'vornik-busybox:e2e');
    installComposePlugin(engine);
    engine.docker(['run', '-d', '--name', 'web', '--network', 'none', image, 'sh', '-c',
      idle('i=0; while [ $i -lt 30 ]; do echo "строка $i: Съешь же ещё этих мягких французских булок"; i=$((i+1)); done;')]);
    engine.docker(['create', '--name', 'idle', '--network', 'none', image, 'true']);
    chmodSync(projectDir, 0o755);
    mkdirSync(join(projectDir, 'shop'));
    chmodSync(join(projectDir, 'shop'), 0o755);
    composeFile = join(projectDir, 'shop', 'docker-compose.yml');
    writeFileSync(
      composeFile,
      `services:\n  cart:\n    image: ${image}\n    network_mode: none\n    command: ["sh", "-c", "${idle('echo корзина готова;')}"]\n`,
    );
    const user = shellUser().name;
    sshd = await startSshd(sshDir, {
      extra: [`Match User ${user}`, `    SetEnv DOCKER_HOST=${engine.host} DOCKER_CONFIG=${engine.config} PATH=/usr/bin:/bin`],
    });
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1280, height: 860 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('dialog', (d) => d.accept().catch(() => {}));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
    const saved = await page.evaluate(
      (cfg) => window.api.servers.save(cfg),
      { name: 'dockerhost', host: '127.0.0.1', port: sshd.port, username: user, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
    );
    assert.ok(saved?.id);
    await page.reload();
    await page.locator('[data-testid="rail-server"]', { hasText: 'dockerhost' }).dblclick();
    await page.locator('[data-testid="hostkey-dialog"]').waitFor();
    await page.locator('[data-testid="hostkey-accept"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stop(host?.child);
    await stop(sshd?.child);
    await stopDockerd(engine);
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-docker-${name}.png`) });
  const row = (name) => page.locator(`[data-testid="docker-table"] tr[data-name="${name}"]`);

  it('lists the containers with CPU and MEM', async () => {
    await page.locator('.tool-rail button', { hasText: 'Docker' }).click();
    await row('web').waitFor();
    await row('idle').waitFor();
    await page.waitForFunction(
      () => /%$/.test(document.querySelector('[data-testid="docker-table"] tr[data-name="web"] [data-testid="docker-cpu"]')?.textContent ?? ''),
      null,
      { timeout: STEP_MS },
    );
    const mem = await row('web').locator('[data-testid="docker-mem"]').textContent();
    assert.match(mem, /^[\d.]+\s*[KMG]?i?B$/i);
    assert.equal(await row('idle').locator('[data-testid="docker-cpu"]').textContent(), '—');
    await shot('list');
  });

  it('follows a Cyrillic log in the detail, stops it, and moves it to its own window', async () => {
    await row('web').click();
    await page.locator('[data-testid="docker-detail"]').waitFor();
    const log = page.locator('[data-testid="docker-logs"] [data-testid="log-text"]');
    await page.waitForFunction(
      () => (document.querySelector('[data-testid="docker-logs"] [data-testid="log-text"]')?.textContent ?? '').includes('строка 29: Съешь'),
      null,
      { timeout: STEP_MS },
    );
    assert.ok(!(await log.textContent()).includes('\ufffd'));
    await page.locator('[data-testid="docker-logs-following"]').waitFor();
    await shot('detail-log');
    await page.locator('[data-testid="docker-logs-stop"]').click();
    await page.locator('[data-testid="docker-logs-following"]').waitFor({ state: 'detached' });
    // The log's own window: the page under its own window label with the window's address.
    const detail = page.locator('[data-testid="docker-detail"]');
    const sessionId = await detail.getAttribute('data-session');
    const containerId = await detail.getAttribute('data-container');
    await page.locator('[data-testid="docker-logs-detach"]').click();
    const win = await context.newPage();
    win.on('pageerror', (e) => pageErrors.push(String(e)));
    const token = new URL(host.url).searchParams.get('token');
    await win.goto(`${new URL(host.url).origin}/?token=${token}&window=docker-logs-e2e&dockerLogs=1&sessionId=${encodeURIComponent(sessionId)}&containerId=${containerId}&name=web`);
    await win.locator('[data-testid="docker-logs-window"]').waitFor();
    await win.waitForFunction(() => (document.querySelector('[data-testid="log-text"]')?.textContent ?? '').includes('строка 29'), null, { timeout: STEP_MS });
    assert.match(await win.locator('h3').textContent(), /Логи: web/);
    await win.screenshot({ path: join(OUT, 'vornik-e2e-docker-log-window.png') });
    await win.locator('[data-testid="docker-logs-stop"]').click();
    // "назад" brings the Docker tool of the session back in the main window.
    await page.locator('.tool-rail button', { hasText: 'Terminal' }).click();
    await page.locator('[data-testid="tool-docker"]').waitFor({ state: 'detached' });
    await win.locator('[data-testid="docker-logs-back"]').click();
    await page.locator('[data-testid="tool-docker"]').waitFor();
    await win.close();
  });

  it('brings a Compose project up and down', async () => {
    await page.locator('[data-testid="docker-compose-tab"]').click();
    await page.locator('[data-testid="compose-path"]').fill(composeFile);
    await page.locator('[data-testid="compose-list"] button[type="submit"]').click();
    await page.locator('[data-testid="compose-project"][data-project="shop"]').waitFor().catch(async (e) => {
      await shot('compose-register-failed');
      throw e;
    });
    await page.locator('[data-testid="compose-no-services"]').waitFor();
    await page.locator('[data-testid="compose-up"]').click();
    await page.locator('[data-testid="compose-services"] tr[data-service="cart"]').waitFor({ timeout: 60000 });
    await page.waitForFunction(
      () => document.querySelector('[data-testid="compose-services"] tr[data-service="cart"] [data-testid="compose-state"]')?.textContent === 'running',
      null,
      { timeout: STEP_MS },
    );
    await page.locator('[data-testid="compose-services"] tr[data-service="cart"] [data-testid="compose-logs"]').click();
    await page.waitForFunction(() => (document.querySelector('[data-testid="compose-log"]')?.textContent ?? '').includes('корзина готова'), null, { timeout: STEP_MS });
    await shot('compose-up');
    // The page's confirmation ("Остановить стек …?") is answered yes.
    await scriptDialogs(page, [true]);
    await page.locator('[data-testid="compose-down"]').click();
    await page.locator('[data-testid="compose-no-services"]').waitFor({ timeout: 60000 });
    assert.equal(engine.docker(['ps', '-aq', '--filter', 'label=com.docker.compose.project=shop']), '');
    await page.locator('[data-testid="compose-project"] button', { hasText: 'проекты' }).click();
    await page.locator('[data-testid="compose-list"] li[data-project="shop"]', { hasText: 'Не запущен' }).waitFor();
    await shot('compose-down');
  });

  it('"Shell" types the exec command into the terminal', async () => {
    await page.locator('[data-testid="tool-docker"] button', { hasText: 'Контейнеры' }).click();
    await row('web').click();
    await page.locator('[data-testid="docker-shell"]').click();
    await page.waitForFunction(
      () => /docker exec -it [0-9a-f]{12} sh/.test(window.__paneText('[data-testid="pane"]')),
      null,
      { timeout: STEP_MS },
    );
    await shot('shell');
  });

  it('the overview opens the small container list with the actions of each state', async () => {
    await page.locator('.tool-rail button', { hasText: 'Overview' }).click();
    await page.locator('[data-testid="docker-popup-toggle"]').click({ timeout: 60000 });
    const popup = page.locator('[data-testid="docker-popup"]');
    await popup.locator('li[data-name="web"]', { hasText: 'Shell в контейнер' }).waitFor();
    await popup.locator('li[data-name="idle"]', { hasText: 'Запустить' }).waitFor();
    await shot('popup');
    await popup.locator('li[data-name="web"] button', { hasText: 'Логи' }).click();
    await page.waitForFunction(() => (document.querySelector('[data-testid="docker-popup-log"]')?.textContent ?? '').includes('строка 29'), null, { timeout: STEP_MS });
    await page.locator('[data-testid="docker-popup-log"] button', { hasText: 'назад' }).click();
    await popup.waitFor();
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
