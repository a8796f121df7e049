// End to end: "Выполнить на нескольких серверах" over the real core behind
// vornik-devhost, two saved servers on a loopback sshd and a third on a closed port,
// all with their keys accepted beforehand. The dialog runs `uname -a` on the three,
// repeats the command on the failed one and saves the report through a scripted
// save dialog. It skips itself while the core has no multi-server execution.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, scriptDialogs, shellUser, startDevhost, startSshd, withTimeout } from './harness.mjs';

const STEP_MS = 30000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

/** A loopback port nothing listens on. */
function closedPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : false;

describe('multi-server execution against vornik-devhost and a loopback sshd', { skip }, () => {
  let dirs = [];
  let sshd;
  let host;
  let context;
  let page;
  let have = false;
  let configDir;
  const pageErrors = [];

  before(async () => {
    const sshDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    dirs = [sshDir, configDir, profileDir];
    sshd = await startSshd(sshDir);
    const closed = await closedPort();
    // Keys accepted beforehand: the run itself never asks anything.
    const lf = execFileSync('ssh-keygen', ['-lf', join(sshDir, 'host_ed25519.pub'), '-E', 'sha256'], { encoding: 'utf8' });
    const fp = lf.split(' ')[1];
    writeFileSync(join(configDir, 'known_hosts.json'), JSON.stringify({ [`127.0.0.1:${sshd.port}`]: fp, [`127.0.0.1:${closed}`]: fp }));
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1280, height: 900 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
    have = await page.evaluate(() => window.api.invoke('multi_exec_cancel', {}).then(() => true, (e) => !/not found/.test(String(e?.message ?? e))));
    if (!have) return;
    const user = shellUser().name;
    const save = (name, port) =>
      page.evaluate((cfg) => window.api.servers.save(cfg), {
        name,
        host: '127.0.0.1',
        port,
        username: user,
        authType: 'key',
        privateKeyPath: sshd.key,
        connection: 'ssh',
        group: 'fleet',
      });
    for (const [name, port] of [['alpha', sshd.port], ['beta', sshd.port], ['gamma', closed]]) assert.ok(await save(name, port));
    // A serial server is never offered.
    await page.evaluate((cfg) => window.api.servers.save(cfg), { name: 'console', connection: 'serial', serial: { port: '/dev/ttyS0' } });
    await page.reload();
    await page.locator('[data-testid="workspace"]').waitFor();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stop(host?.child);
    await stop(sshd?.child);
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-fleet-${name}.png`) });
  const result = (name) => page.locator('[data-testid^="fleet-result-"]', { hasText: name });

  it('runs uname -a on three servers, repeats the failed one and saves the report', async (t) => {
    if (!have) return t.skip('the core has no multi-server execution yet');
    // The rail's own menu opens the dialog.
    const rail = page.locator('[data-testid="server-rail"]');
    const box = await rail.boundingBox();
    await rail.click({ button: 'right', position: { x: 20, y: Math.min(420, box.height - 20) } });
    await page.locator('[data-testid="context-menu"]').getByText('Выполнить на нескольких…').click();
    const dialog = page.locator('[data-testid="fleet-dialog"]');
    await dialog.waitFor();
    assert.equal(await dialog.getByText('console').count(), 0);
    // Every result event the page sees, counted beside the dialog's own listener.
    await page.evaluate(() => {
      window.__fleetEvents = [];
      window.api.multi.onResult((e) => window.__fleetEvents.push(e));
    });
    const eventCount = (n) => page.waitForFunction((n) => window.__fleetEvents.length === n, n, { timeout: STEP_MS });
    await page.locator('[data-testid="fleet-command"]').fill('uname -a');
    await page.locator('[data-testid="fleet-group-fleet"]').check();
    const run = page.locator('[data-testid="fleet-run"]');
    assert.equal((await run.textContent()).trim(), 'Выполнить на 3');
    await run.click();
    const ask = page.locator('[data-testid="fleet-ask"]');
    await ask.waitFor();
    assert.match(await ask.textContent(), /Выполнить uname -a на 3 серверах, по 4 одновременно\?alpha, beta, gamma/);
    await shot('ask');
    await page.locator('[data-testid="fleet-ask-yes"]').click();

    const summary = page.locator('[data-testid="fleet-summary"]');
    await eventCount(3);
    await page.locator('[data-testid="fleet-repeat"]').waitFor();
    assert.equal(await summary.textContent(), 'успешно 2 · не дошли 1');
    await result('alpha').getByRole('button').click();
    const out = await result('alpha').locator('pre').textContent();
    assert.match(out, /Linux/);
    assert.match(await result('gamma').textContent(), /gamma - не дошли · \d+ мс/);
    await shot('results');

    // The repeat runs on the failed server only; its result replaces the old one in place.
    await page.locator('[data-testid="fleet-repeat"]').click();
    assert.match(await ask.textContent(), /Повторить «uname -a» на 1 серверах, где команда не удалась\?/);
    await page.locator('[data-testid="fleet-ask-yes"]').click();
    await eventCount(4);
    const again = await page.evaluate(() => window.__fleetEvents[3]);
    assert.deepEqual([again.done, again.total, again.result.name, again.result.state], [1, 1, 'gamma', 'failed']);
    await page.locator('[data-testid="fleet-repeat"]').waitFor();
    assert.equal(await page.locator('[data-testid^="fleet-result-"]').count(), 3);
    assert.equal(await summary.textContent(), 'успешно 2 · не дошли 1');

    const reportPath = join(configDir, 'report-out.txt');
    await scriptDialogs(page, [reportPath]);
    await page.locator('[data-testid="fleet-save"]').click();
    await page.locator('[data-testid="fleet-saved"]').waitFor();
    const report = readFileSync(reportPath, 'utf8');
    const lines = report.split('\n');
    assert.equal(lines[0], 'Команда: uname -a');
    assert.match(lines[1], /^Время: /);
    assert.equal(lines[2], 'Хостов: 3');
    assert.equal(lines[3], 'Итог: успешно 2 · не дошли 1');
    assert.match(lines[5], /^=== gamma - не дошли · \d+ мс$/);
    assert.match(report, /=== alpha - готово · \d+ мс\nLinux /);
    await shot('saved');

    assert.deepEqual(pageErrors, []);
  });
});
