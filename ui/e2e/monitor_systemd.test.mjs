// End to end: the server tools of an SSH tab against vornik-devhost and a real systemd
// host (a container of a private Docker engine with systemd as PID 1, polkit, sudo and
// sshd on 127.0.0.1, started by vornik_systemd_peer). The Overview with its badge,
// rings, charts and verdict; a restart through the sudo password form; a process
// ended; the log filtered; a tunnel started and stopped. Screenshots of each.

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, launchChromium, scriptDialogs, startDevhost, stopDevhost, waitFor, withTimeout } from './harness.mjs';

const STEP_MS = 30000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();
const PEER = process.env.VORNIK_SYSTEMD_PEER || (DEVHOST ? join(dirname(DEVHOST), '..', 'tests', 'vornik_systemd_peer') : '');
const root = process.getuid?.() === 0;

const skip = !DEVHOST
  ? 'VORNIK_DEVHOST is not set'
  : !existsSync(CHROMIUM)
    ? 'no chromium'
    : !PEER || !existsSync(PEER)
      ? 'vornik_systemd_peer is not built'
      : !root
        ? 'the systemd host needs root (a private Docker engine)'
        : false;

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

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** The first bytes a TCP peer on 127.0.0.1:port sends (an sshd greets first). */
function greeting(port) {
  return withTimeout(
    new Promise((resolve, reject) => {
      const c = net.connect(port, '127.0.0.1');
      c.once('data', (d) => {
        c.destroy();
        resolve(String(d));
      });
      c.once('error', reject);
    }),
    STEP_MS,
    `greeting on ${port}`,
  );
}

describe('server tools against vornik-devhost and a systemd host', { skip }, () => {
  const dirs = [];
  let peer;
  let host;
  let context;
  let page;
  let tunnelPort;
  const pageErrors = [];
  const inPeer = (user, ...cmd) =>
    execFileSync(peer.docker, ['-H', peer.dockerHost, 'exec', '-u', user, peer.container, ...cmd], { encoding: 'utf8' }).trim();

  before(async () => {
    peer = await startPeer();
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    dirs.push(configDir, profileDir);
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1400, height: 900 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
    tunnelPort = await freePort();
    // The sudoer logs in with the host's key; sudo still asks for the password.
    const saved = await page.evaluate((cfg) => window.api.servers.save(cfg), {
      name: 'systemd-host',
      host: '127.0.0.1',
      port: peer.port,
      username: peer.sudoUser,
      authType: 'key',
      privateKeyPath: peer.key,
      connection: 'ssh',
      tunnels: [{ id: 't1', type: 'local', localPort: tunnelPort, remoteHost: '127.0.0.1', remotePort: peer.port }],
    });
    assert.ok(saved, 'saved');
    await page.reload();
    await page.locator('[data-testid="rail-server"]', { hasText: 'systemd-host' }).dblclick();
    await page.locator('[data-testid="hostkey-dialog"]').waitFor();
    await page.locator('[data-testid="hostkey-accept"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    if (peer?.child && peer.child.exitCode === null) {
      const gone = new Promise((r) => peer.child.once('exit', r));
      peer.child.stdin.end();
      await withTimeout(gone, 60000, 'peer exit').catch(() => peer.child.kill('SIGKILL'));
    }
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-monitor-${name}.png`) });
  const tool = (caption) => page.locator('[data-testid="tool-rail"] button.rail-tool', { hasText: caption }).first();

  it('shows the Linux badge, the rings, the charts and the failed unit in the verdict', async () => {
    await tool('Overview').click();
    await page.locator('[data-testid="tool-overview"]').waitFor();
    const badge = page.locator('[data-testid="platform-badge"]');
    await badge.waitFor();
    assert.equal(await badge.textContent(), 'Linux');
    assert.match(await badge.getAttribute('title'), /^Linux \d/);
    await waitFor(() => page.locator('[data-testid="mon-ring"]').count(), (n) => n >= 3, 'rings');
    await waitFor(() => page.locator('[data-testid="mon-chart"] canvas').count(), (n) => n >= 6, 'six charts drawn');
    // The history is fetched every 15 s: the charts then hold the sampler's points.
    await page.locator('[data-testid="mon-chart"]', { hasText: 'Процессор' }).filter({ hasNotText: 'данные копятся' }).waitFor({ timeout: 40000 });
    await page.locator('[data-testid="verdict"]', { hasText: '1 служба упала' }).waitFor();
    await shot('overview');
  });

  it('restarts a unit through the sudo password form', async () => {
    const before = inPeer('root', 'systemctl', 'show', '-p', 'MainPID', '--value', `${peer.demoUnit}.service`);
    await tool('Services').click();
    const row = page.locator(`[data-testid="tool-services"] tr[data-service="${peer.demoUnit}"]`);
    await row.waitFor();
    assert.ok(await page.locator(`[data-testid="tool-services"] tr.mon-danger[data-service="${peer.failingUnit}"]`).count(), 'failed unit marked');
    await scriptDialogs(page, [true]);
    await row.getByRole('button', { name: /перезапуст/i }).click();
    const form = page.locator('[data-testid="sudo-form"]');
    await form.waitFor();
    assert.match(await form.textContent(), /Пароль sudo/);
    assert.match(await page.locator('[data-testid="services-error"]').textContent(), /введите пароль sudo/);
    await shot('sudo-form');
    await form.locator('input[type="password"]').fill(peer.password);
    await form.getByRole('button', { name: 'Выполнить' }).click();
    await form.waitFor({ state: 'detached' });
    const after = await waitFor(
      async () => inPeer('root', 'systemctl', 'show', '-p', 'MainPID', '--value', `${peer.demoUnit}.service`),
      (p) => p !== before && p !== '0',
      'the unit restarted',
    );
    assert.notEqual(after, before);
    await shot('services');
  });

  it('ends a process from the list', async () => {
    const pid = inPeer(peer.sudoUser, 'sh', '-c', 'setsid sleep 4321 >/dev/null 2>&1 & echo $!');
    await tool('Processes').click();
    await page.locator('[data-testid="tool-processes"]').waitFor();
    await page.locator('[data-testid="process-search"]').fill(pid);
    const row = page.locator(`[data-testid="tool-processes"] tr[data-pid="${pid}"]`);
    await row.waitFor();
    await shot('processes');
    await scriptDialogs(page, [true]);
    await row.locator('[data-testid="kill"]').click();
    await row.waitFor({ state: 'detached' });
    const alive = inPeer('root', 'sh', '-c', `if [ -d /proc/${pid} ] && ! grep -q '^State:.*Z' /proc/${pid}/status; then echo yes; else echo no; fi`);
    assert.equal(alive, 'no');
  });

  it('filters the journal lines', async () => {
    await tool('Logs').click();
    const text = page.locator('[data-testid="log-text"]');
    await text.waitFor();
    await waitFor(() => text.locator('div').count(), (n) => n > 3, 'journal lines');
    const all = await text.locator('div').count();
    await page.locator('[data-testid="log-filter"]').fill(peer.failingUnit);
    const shown = await waitFor(() => text.locator('div').allTextContents(), (l) => l.length > 0 && l.length < all, 'filtered lines');
    for (const l of shown) assert.match(l.toLowerCase(), new RegExp(peer.failingUnit));
    await shot('logs');
  });

  it('stops and starts a tunnel', async () => {
    await tool('Tunnels').click();
    const state = (st) => page.locator(`[data-testid="tool-tunnels"] tr[data-tunnel="t1"][data-state="${st}"]`);
    const row = page.locator('[data-testid="tool-tunnels"] tr[data-tunnel="t1"]');
    // The profile's tunnels open with the session.
    await state('active').waitFor();
    assert.match(await greeting(tunnelPort), /^SSH-2\.0-OpenSSH/);
    await row.getByRole('button', { name: 'Стоп' }).click();
    await state('idle').waitFor();
    await assert.rejects(greeting(tunnelPort), /ECONNREFUSED/);
    await shot('tunnel-stopped');
    await row.getByRole('button', { name: 'Старт' }).click();
    await state('active').waitFor();
    // Through the tunnel to the host's own sshd.
    assert.match(await greeting(tunnelPort), /^SSH-2\.0-OpenSSH/);
    await shot('tunnel-active');
    await row.getByRole('button', { name: 'Стоп' }).click();
    await state('idle').waitFor();
    assert.deepEqual(pageErrors, []);
  });
});
