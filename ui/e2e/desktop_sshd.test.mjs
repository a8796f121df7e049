// End to end: the "Desktop" tool of an SSH tab against vornik-devhost, Debian's sshd and
// x11vnc on an Xvfb display, listening on the server's own 127.0.0.1:5900 (the port the
// view asks for by default; ctest holds it for this test alone).

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, shellUser, startDevhost, startSshd, stopDevhost, waitFor, withTimeout } from './harness.mjs';

const STEP_MS = 20000;
const REMOTE = shellUser();
const X11VNC = '/usr/bin/x11vnc';
const XVFB = '/usr/bin/Xvfb';

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

// An X display of its own: Xvfb names its number on the descriptor it is given.
async function startXvfb() {
  const child = spawn(XVFB, ['-screen', '0', '800x600x24', '-nolisten', 'tcp', '-displayfd', '3'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await withTimeout(
    new Promise((resolve) => {
      let text = '';
      child.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(text.trim());
      });
    }),
    STEP_MS,
    'Xvfb display',
  );
  return { child, display: `:${number}` };
}

function listening5900() {
  try {
    return execFileSync('ss', ['-ltn'], { encoding: 'utf8' }).includes('127.0.0.1:5900');
  } catch {
    return false;
  }
}

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : !existsSync(X11VNC) || !existsSync(XVFB) ? 'no x11vnc or Xvfb' : false;

describe('VNC desktop against vornik-devhost, sshd and x11vnc', { skip }, () => {
  const dirs = [];
  let sshd, xvfb, vnc, host, context, page;
  const pageErrors = [];

  before(async () => {
    const a = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    const vncDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-vnc-'));
    dirs.push(a, configDir, profileDir, vncDir);
    sshd = await startSshd(a);
    xvfb = await startXvfb();
    const pwfile = join(vncDir, 'passwd');
    execFileSync('sh', ['-c', `printf 'pw123\\n' | vncpasswd -f > '${pwfile}'`]);
    vnc = spawn(X11VNC, ['-display', xvfb.display, '-localhost', '-rfbport', '5900', '-rfbauth', pwfile, '-forever', '-shared', '-quiet'], { stdio: 'ignore' });
    await waitFor(async () => listening5900(), (v) => v, 'x11vnc on 127.0.0.1:5900');
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1300, height: 900 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    await stop(vnc);
    await stop(xvfb?.child);
    await stop(sshd?.child);
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const tid = (id) => page.locator(`[data-testid="${id}"]`);
  const mouse = () => execFileSync('xdotool', ['getmouselocation'], { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8' });

  it('detects the listener, asks for the password, takes a click and closes on back', async () => {
    const saved = await page.evaluate(
      (cfg) => window.api.servers.save(cfg),
      { name: 'desk-server', host: '127.0.0.1', port: sshd.port, username: REMOTE.name, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
    );
    assert.ok(saved);
    await page.reload();
    await page.locator('[data-testid="rail-server"]', { hasText: 'desk-server' }).dblclick();
    await tid('hostkey-dialog').waitFor();
    await tid('hostkey-accept').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();

    await tid('rail-tool-desktop').click();
    await waitFor(() => tid('desktop-tile-vnc').textContent(), (t) => t.includes('127.0.0.1:5900') && t.includes('Рабочий стол уже слушает'), 'detection');

    await tid('desktop-open-vnc').click();
    await tid('desktop-vnc-password').waitFor();
    assert.match(await tid('desktop-refusal').textContent(), /защищён паролем VNC/);
    await tid('desktop-vnc-password').fill('pw123');
    await tid('desktop-vnc-connect').click();
    await waitFor(() => tid('desktop-status').textContent(), (t) => t === '800×600', 'live desktop');

    const sessionId = await page.locator('[data-testid="pane"][data-status="connected"]').getAttribute('data-session');
    const box = await tid('desktop-canvas').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await waitFor(async () => mouse(), (t) => !/x:0 y:0 /.test(t), 'pointer on the server');

    if (sessionId) {
      const active = await page.evaluate((s) => window.api.desktop.active(s), sessionId);
      assert.equal(active?.kind, 'vnc');
    }
    await tid('desktop-back').click();
    await tid('desktop-tile-vnc').waitFor();
    if (sessionId) await waitFor(() => page.evaluate((s) => window.api.desktop.active(s), sessionId), (v) => v === null, 'desktop closed');
    assert.deepEqual(pageErrors, []);
  });
});
