// End to end: the RDP desktop of an SSH tab against vornik-devhost, Debian's sshd and
// xrdp on a port of the server's own 127.0.0.1 that the form names (any free one, not
// the default 3389). xrdp runs its session on an Xvnc display, so the server's pointer
// and keys can be read back with xdotool and xev.

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, openSavedServer, scriptDialogs, shellUser, startDevhost, startSshd, stopDevhost, waitFor, withTimeout } from './harness.mjs';

const STEP_MS = 20000;
const REMOTE = shellUser();
const XRDP = '/usr/sbin/xrdp';
const XVNC = '/usr/bin/Xvnc';
const XEV = '/usr/bin/xev';
const BRIDGE = DEVHOST ? join(DEVHOST, '..', 'vornik-rdp') : '';

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function listening(port) {
  try {
    return execFileSync('ss', ['-ltn'], { encoding: 'utf8' }).includes(`127.0.0.1:${port} `);
  } catch {
    return false;
  }
}

// Xvnc with a display of its own (named on the descriptor it is given) and its RFB
// port on loopback, without a password: only xrdp reaches it.
async function startXvnc(rfbPort) {
  const child = spawn(
    XVNC,
    ['-rfbport', String(rfbPort), '-SecurityTypes', 'None', '-geometry', '1024x768', '-depth', '24', '-interface', '127.0.0.1', '-nolisten', 'tcp', '-AlwaysShared', '-displayfd', '3'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] },
  );
  const number = await withTimeout(
    new Promise((resolve) => {
      let text = '';
      child.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(text.trim());
      });
    }),
    STEP_MS,
    'Xvnc display',
  );
  await waitFor(async () => listening(rfbPort), (v) => v, 'Xvnc RFB port');
  return { child, display: `:${number}` };
}

async function startXrdp(dir, rfbPort, port) {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=xrdp-e2e', '-days', '2', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { stdio: 'ignore' });
  const ini = [
    '[Globals]', 'ini_version=1', 'fork=false', `port=tcp://127.0.0.1:${port}`, 'use_vsock=false', 'tcp_nodelay=true', 'security_layer=tls', 'crypt_level=high',
    `certificate=${join(dir, 'cert.pem')}`, `key_file=${join(dir, 'key.pem')}`, 'ssl_protocols=TLSv1.2, TLSv1.3', 'autorun=vnc1', 'allow_channels=true',
    'bitmap_cache=true', 'bitmap_compression=true', 'bulk_compression=true', 'max_bpp=32', 'new_cursors=true', 'use_fastpath=both',
    '[Logging]', `LogFile=${join(dir, 'xrdp.log')}`, 'LogLevel=INFO', 'EnableSyslog=false',
    '[Channels]', 'rdpdr=false', 'rdpsnd=false', 'drdynvc=true', 'cliprdr=false', 'rail=false', 'xrdpvr=false', 'tcutils=false',
    '[vnc1]', 'name=vnc1', 'lib=libvnc.so', 'username=na', 'password=na', 'ip=127.0.0.1', `port=${rfbPort}`, '',
  ].join('\n');
  writeFileSync(join(dir, 'xrdp.ini'), ini);
  const child = spawn(XRDP, ['--nodaemon', '--config', join(dir, 'xrdp.ini')], { stdio: 'ignore', cwd: dir });
  await waitFor(async () => listening(port), (v) => v, `xrdp on 127.0.0.1:${port}`);
  return child;
}

// The bridge processes the dev host runs now.
function bridges(devhostPid) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const m = /^\d+ \((.*)\) \S (\d+)/.exec(stat);
      if (m && m[1] === 'vornik-rdp' && Number(m[2]) === devhostPid) out.push(Number(pid));
    } catch {
      /* gone meanwhile */
    }
  }
  return out;
}

const skip = !DEVHOST
  ? 'VORNIK_DEVHOST is not set'
  : !existsSync(SSHD)
    ? 'no sshd'
    : !existsSync(CHROMIUM)
      ? 'no chromium'
      : ![XRDP, XVNC, XEV].every(existsSync)
        ? 'no xrdp, Xvnc or xev'
        : !existsSync(BRIDGE)
          ? 'no vornik-rdp beside the dev host'
          : false;

describe('RDP desktop against vornik-devhost, sshd and xrdp', { skip }, () => {
  const dirs = [];
  let sshd, xvnc, xrdp, xev, host, context, page, configDir, rdpPort, rdpDir, rfb;
  let xevOut = '';
  let hostErr = '';
  let hostExit = null;
  const pageErrors = [];

  before(async () => {
    const a = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    rdpDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-xrdp-'));
    dirs.push(a, configDir, profileDir, rdpDir);
    sshd = await startSshd(a);
    rfb = await freePort();
    xvnc = await startXvnc(rfb);
    rdpPort = await freePort();
    xrdp = await startXrdp(rdpDir, rfb, rdpPort);
    // A window covering the top left of the remote screen that reports its keys.
    xev = spawn(XEV, ['-display', xvnc.display, '-geometry', '600x400+0+0', '-event', 'keyboard'], { stdio: ['ignore', 'pipe', 'ignore'] });
    xev.stdout.on('data', (d) => (xevOut += d));
    host = await startDevhost(configDir);
    host.child.stderr.on('data', (d) => (hostErr = (hostErr + d).slice(-8000)));
    host.child.once('exit', (code, signal) => (hostExit = `${code} ${signal}`));
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1300, height: 900 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
  });

  after(async () => {
    if (hostExit !== null) console.log(`vornik-devhost ended early (${hostExit}):\n${hostErr}`);
    await context?.close().catch(() => {});
    await stopDevhost(host);
    await stop(xev);
    await stop(xrdp);
    await stop(xvnc?.child);
    await stop(sshd?.child);
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const tid = (id) => page.locator(`[data-testid="${id}"]`);
  const onServer = (args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvnc.display }, encoding: 'utf8' });
  const status = () => tid('desktop-status').textContent();
  const rdpLog = () => {
    try {
      return readFileSync(join(configDir, 'logs', 'rdp.log'), 'utf8');
    } catch {
      return '';
    }
  };

  it('signs in, paints, takes pointer, keys and a resize, survives a second window and ends on back', async () => {
    await openSavedServer(page, sshd, 'rdp-server', REMOTE.name);
    const sessionId = await page.locator('[data-testid="pane"][data-status="connected"]').getAttribute('data-session');
    assert.ok(sessionId);

    await tid('rail-tool-desktop').click();
    // The tiles stand side by side in a window this wide, so what the VNC tile's detection
    // brings in never moves the RDP button under a pointer on its way to it.
    await tid('desktop-tile-rdp').waitFor();
    const [vncTile, rdpTile] = [await tid('desktop-tile-vnc').boundingBox(), await tid('desktop-tile-rdp').boundingBox()];
    assert.equal(rdpTile.y, vncTile.y, 'the RDP tile beside the VNC tile, not under it');
    assert.ok(rdpTile.x > vncTile.x + vncTile.width);
    await tid('desktop-open-rdp').click();
    await tid('desktop-rdp-form').waitFor();
    await tid('desktop-rdp-user').fill(REMOTE.name);
    await tid('desktop-rdp-password').fill('not-asked-by-this-server');
    assert.equal(await tid('desktop-rdp-port').inputValue(), '3389');
    await tid('desktop-rdp-port').fill(String(rdpPort));
    await tid('desktop-rdp-connect').click();
    const live = await waitFor(status, (t) => /^\d+×\d+$/.test(t ?? ''), 'live desktop');
    const [w, h] = live.split('×').map(Number);
    const active = await page.evaluate((s) => window.api.desktop.active(s), sessionId);
    assert.deepEqual([active?.kind, active?.width, active?.height], ['rdp', w, h]);
    assert.equal(bridges(host.child.pid).length, 1);

    // Painted: some pixel of the remote picture is not the empty canvas.
    await waitFor(
      () =>
        page.evaluate(() => {
          const c = document.querySelector('[data-testid="desktop-canvas"]');
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          for (let i = 3; i < d.length; i += 4 * 97) if (d[i] !== 0) return true;
          return false;
        }),
      (v) => v,
      'picture painted',
    );

    // A click inside xev's window moves the server's pointer there and gives it the keys.
    const box = await tid('desktop-canvas').boundingBox();
    const before = onServer(['getmouselocation']);
    await page.mouse.click(box.x + box.width * 0.2, box.y + box.height * 0.2);
    await waitFor(async () => onServer(['getmouselocation']), (t) => t !== before && !/^x:0 y:0 /.test(t), 'pointer on the server');
    await page.keyboard.press('KeyQ');
    await waitFor(async () => xevOut, (t) => /KeyPress event[\s\S]*keysym 0x71, q\)/.test(t) && /KeyRelease event[\s\S]*keysym 0x71, q\)/.test(t), 'key in xev');

    // Growing the view by 10 px asks the server for the new size.
    const vp = page.viewportSize();
    await page.setViewportSize({ width: vp.width + 10, height: vp.height });
    const grown = await waitFor(status, (t) => t !== live && /^\d+×\d+$/.test(t ?? ''), 'resized desktop');
    assert.equal(grown, `${w + 10}×${h}`, 'the view follows the window by its 10 px');

    // A second window takes the desktop over, and this one takes it back: one bridge all along.
    const other = await context.newPage();
    const q = new URLSearchParams({ workspace: '1', tool: 'desktop', sessionId, title: 'rdp-server', window: 'ws-desktop-e2e' });
    await other.goto(host.url.replace('/?', `/?${q}&`));
    await waitFor(() => other.locator('[data-testid="desktop-status"]').textContent(), (t) => /^\d+×\d+$/.test(t ?? ''), 'second window attached');
    // Taken back while the other window is still open: a window that closes while it
    // holds the frames ends the desktop at the next one, since nobody listens any more.
    await tid('rail-tool-overview').click();
    await tid('rail-tool-desktop').click();
    await waitFor(status, (t) => /^\d+×\d+$/.test(t ?? ''), 'attached again');
    await other.close();
    assert.equal(bridges(host.child.pid).length, 1);
    assert.match((await status()) ?? '', /^\d+×\d+$/);

    // Back ends it: the bridge is gone, nothing is active, and the log tells the story.
    await tid('desktop-back').click();
    await tid('desktop-tile-rdp').waitFor();
    await waitFor(async () => bridges(host.child.pid).length, (n) => n === 0, 'bridge gone');
    assert.equal(await page.evaluate((s) => window.api.desktop.active(s), sessionId), null);
    const log = await waitFor(async () => rdpLog(), (t) => t.includes('помощник запущен') && /метрики (UI|RDP-потока)/.test(t) && t.includes('итог RDP-потока'), 'rdp.log');
    assert.match(log, /интерфейс: профиль \{"resolution":"auto"/);
    assert.deepEqual(pageErrors, []);
  });

  // The first desktop kept the server's certificate key; the server now comes back on
  // the same port with another certificate.
  it('asks about a changed server certificate before signing in, and connects once it is taken', async () => {
    const known = () => JSON.parse(readFileSync(join(configDir, 'known_hosts.json'), 'utf8'));
    const label = `rdp 127.0.0.1:${rdpPort} via 127.0.0.1:${sshd.port}`;
    const before = known()[label];
    assert.match(before ?? '', /^SHA256:/);
    await stop(xrdp);
    xrdp = await startXrdp(rdpDir, rfb, rdpPort);

    await tid('desktop-open-rdp').click();
    await tid('desktop-rdp-user').fill(REMOTE.name);
    await tid('desktop-rdp-password').fill('typed-once');
    await tid('desktop-rdp-port').fill(String(rdpPort));
    await tid('desktop-rdp-connect').click();
    await tid('hostkey-dialog').waitFor();
    assert.match(await tid('hostkey-dialog').textContent(), /Ключ сервера изменился/);
    assert.ok((await tid('hostkey-dialog').textContent()).includes(label));
    await waitFor(async () => rdpLog(), (t) => t.includes('пароль не отправлен'), 'refusal before the login');
    assert.equal(known()[label], before);
    await waitFor(async () => bridges(host.child.pid).length, (n) => n === 0, 'refused bridge gone');

    await tid('hostkey-accept').click();
    await waitFor(status, (t) => /^\d+×\d+$/.test(t ?? ''), 'live desktop with the new key');
    const after = known()[label];
    assert.match(after ?? '', /^SHA256:/);
    assert.notEqual(after, before);
    await tid('desktop-back').click();
    await tid('desktop-tile-rdp').waitFor();
    await waitFor(async () => bridges(host.child.pid).length, (n) => n === 0, 'bridge gone');
    assert.deepEqual(pageErrors, []);
  });

  it('closing the SSH tab ends its desktop', async () => {
    const sessionId = await page.locator('[data-testid="pane"][data-status="connected"]').getAttribute('data-session');
    await tid('rail-tool-desktop').click();
    await tid('desktop-open-rdp').click();
    await tid('desktop-rdp-user').fill(REMOTE.name);
    await tid('desktop-rdp-port').fill(String(rdpPort));
    await tid('desktop-rdp-connect').click();
    await waitFor(status, (t) => /^\d+×\d+$/.test(t ?? ''), 'live desktop');
    assert.equal(bridges(host.child.pid).length, 1);
    // The tab holds a live SSH session: the close is confirmed first.
    await scriptDialogs(page, [true]);
    await page.locator('[data-testid="tab"] [data-testid="tab-close"]').last().click();
    await waitFor(async () => bridges(host.child.pid).length, (n) => n === 0, 'bridge gone with the tab');
    assert.equal(await page.evaluate((s) => window.api.desktop.active(s), sessionId), null);
  });
});
