// End to end: the "Desktop" tool of an SSH tab against vornik-devhost, Debian's sshd and
// x11vnc on an Xvfb display, listening on the server's own 127.0.0.1:5900 (the port the
// view asks for by default; ctest holds it for this test alone). The server's user has a
// home of its own and recorded sudo, apt-get and systemctl first on its PATH (sudo checks
// -S and the password line); x11vnc and vncpasswd stay the real ones.

import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, scriptDialogs, shellUser, startDevhost, startSshd, stopDevhost, waitFor, withTimeout } from './harness.mjs';

const STEP_MS = 20000;
const REMOTE = shellUser();
const X11VNC = '/usr/bin/x11vnc';
const XVFB = '/usr/bin/Xvfb';
const XVNC = '/usr/bin/Xvnc';

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

// An X display of its own: Xvfb names its number on the descriptor it is given. It never
// resets, since a reset as the last client leaves refuses a client connecting meanwhile.
async function startXvfb() {
  return startXvfbSized('800x600x24');
}

async function startXvfbSized(screen) {
  const child = spawn(XVFB, ['-screen', '0', screen, '-nolisten', 'tcp', '-noreset', '-displayfd', '3'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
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

function listensOn(port) {
  try {
    return execFileSync('ss', ['-ltn'], { encoding: 'utf8' }).includes(`127.0.0.1:${port} `);
  } catch {
    return false;
  }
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
  let sshd, xvfb, vnc, startX11vnc, host, context, page, xev, bin, calls, home;
  let xevOut = '';
  const pageErrors = [];

  before(async () => {
    const a = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    const vncDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-vnc-'));
    dirs.push(a, configDir, profileDir, vncDir);
    // The recorded tools and the user's own home.
    bin = join(vncDir, 'bin');
    calls = join(vncDir, 'calls.log');
    home = join(vncDir, 'home');
    mkdirSync(bin);
    mkdirSync(home);
    chmodSync(vncDir, 0o755);
    writeFileSync(calls, '');
    chmodSync(calls, 0o666);
    const who = statSync(REMOTE.home || '/');
    try {
      chownSync(home, who.uid, who.gid);
    } catch {
      // Not root: the home is the test's own user's already.
    }
    const tool = (name, body) => {
      writeFileSync(join(bin, name), `#!/bin/sh\n${body}`);
      chmodSync(join(bin, name), 0o755);
    };
    tool('sudo', `echo "sudo $*" >> ${calls}\nif [ "$1" = -n ]; then exit 1; fi\n[ "$1" = -S ] || exit 2\nIFS= read -r pw\nif [ "$pw" != sudopw ]; then echo 'Sorry, try again.'; echo 'sudo: 1 incorrect password attempt'; exit 1; fi\nshift 4\nexec "$@"\n`);
    // An administrator's groups: sudo asks the test account for a password.
    tool('id', `if [ "$1" = -Gn ]; then echo 'vornikpw sudo'; else exec /usr/bin/id "$@"; fi\n`);
    tool('apt-get', `echo "apt-get $*" >> ${calls}\necho installed\n`);
    tool('systemctl', `echo "systemctl $*" >> ${calls}\n[ "$1" = is-active ] && echo active\nexit 0\n`);
    sshd = await startSshd(a, { extra: [`Match User ${REMOTE.name}`, `    SetEnv PATH=${bin}:/usr/bin:/bin HOME=${home}`] });
    xvfb = await startXvfb();
    // Keys that reach the X server land on its root window, where xev listens.
    xev = spawn('xev', ['-display', xvfb.display, '-root', '-event', 'keyboard'], { stdio: ['ignore', 'pipe', 'ignore'] });
    xev.stdout.on('data', (d) => (xevOut += d));
    const pwfile = join(vncDir, 'passwd');
    execFileSync('sh', ['-c', `printf 'pw123\\n' | vncpasswd -f > '${pwfile}'`]);
    startX11vnc = () => spawn(X11VNC, ['-display', xvfb.display, '-localhost', '-rfbport', '5900', '-rfbauth', pwfile, '-forever', '-shared', '-quiet'], { stdio: 'ignore' });
    vnc = startX11vnc();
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
    await stop(xev);
    await stop(xvfb?.child);
    await stop(sshd?.child);
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const tid = (id) => page.locator(`[data-testid="${id}"]`);
  const mouse = () => execFileSync('xdotool', ['getmouselocation'], { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8' });
  // Connections from here to the sshd: the session's and the desktop's own.
  const sshConnections = () =>
    execFileSync('ss', ['-Htn', 'state', 'established', `( dport = :${sshd.port} )`], { encoding: 'utf8' })
      .split('\n')
      .filter((l) => l.trim()).length;
  const openVnc = async (password) => {
    await tid('desktop-open-vnc').click();
    await tid('desktop-vnc-password').waitFor();
    assert.match(await tid('desktop-refusal').textContent(), /защищён паролем VNC/);
    await tid('desktop-vnc-password').fill(password);
    await tid('desktop-vnc-connect').click();
    await waitFor(() => tid('desktop-status').textContent(), (t) => t === '800×600', 'live desktop');
  };

  it('detects the listener, asks for the password, takes a click and a key, survives a detached window and closes on back', async () => {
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

    await openVnc('pw123');

    const sessionId = await page.locator('[data-testid="pane"][data-status="connected"]').getAttribute('data-session');
    assert.ok(sessionId);
    const box = await tid('desktop-canvas').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await waitFor(async () => mouse(), (t) => !/x:0 y:0 /.test(t), 'pointer on the server');
    // The click focused the view: a key goes to the server.
    await page.keyboard.press('a');
    await waitFor(async () => xevOut, (t) => /KeyPress event[\s\S]*keysym 0x61, a\)/.test(t), 'key on the server');

    const active = await page.evaluate((s) => window.api.desktop.active(s), sessionId);
    assert.equal(active?.kind, 'vnc');
    // Its own window: the tool under its window label takes the same desktop over.
    const serverId = String(saved);
    const token = new URL(host.url).searchParams.get('token');
    const win = await context.newPage();
    win.on('pageerror', (e) => pageErrors.push(String(e)));
    const query = new URLSearchParams({ token, window: `ws-desktop-e2e`, workspace: '1', tool: 'desktop', sessionId, serverId, title: 'desk-server' });
    await win.goto(`${new URL(host.url).origin}/?${query}`);
    await waitFor(() => win.locator('[data-testid="desktop-status"]').textContent(), (t) => t === '800×600', 'the desktop in its own window');
    assert.equal((await page.evaluate((s) => window.api.desktop.active(s), sessionId))?.id, active.id);
    // Back in the tab while the window is still open: the tool shows the same one desktop
    // again and takes its frames over. (A window that closes while it still holds them ends
    // the desktop at the next frame, since nobody listens any more.)
    await tid('rail-tool-terminal').click();
    await tid('desktop-vnc').waitFor({ state: 'detached' });
    await tid('rail-tool-desktop').click();
    await waitFor(() => tid('desktop-status').textContent(), (t) => t === '800×600', 'the desktop back in the tab');
    assert.equal((await page.evaluate((s) => window.api.desktop.active(s), sessionId))?.id, active.id);
    await win.close();
    // The tab keeps it once the window has gone: a click moves the server's pointer, and
    // the screen's answer reaches the tab without ending anything.
    const pointerBefore = mouse();
    await page.mouse.click(box.x + box.width / 3, box.y + box.height / 3);
    await waitFor(async () => mouse(), (t) => t !== pointerBefore, 'pointer on the server after the window closed');
    assert.equal((await page.evaluate((s) => window.api.desktop.active(s), sessionId))?.id, active.id);
    assert.equal(await tid('desktop-status').textContent(), '800×600');

    await tid('desktop-back').click();
    await tid('desktop-tile-vnc').waitFor();
    await waitFor(() => page.evaluate((s) => window.api.desktop.active(s), sessionId), (v) => v === null, 'desktop closed');
    assert.deepEqual(pageErrors, []);
  });

  // A second server on another display's port, as a TigerVNC `vncserver :N` gives:
  // with two listening the user picks, with one the view opens it without asking.
  it('opens the VNC server detection found, picking among several', async () => {
    const listens = (port) => {
      try {
        return execFileSync('ss', ['-ltn'], { encoding: 'utf8' }).includes(`127.0.0.1:${port} `);
      } catch {
        return false;
      }
    };
    let port = 5901;
    while (port < 5999 && listens(port)) port++;
    const small = await startXvfbSized('640x480x24');
    const other = spawn(X11VNC, ['-display', small.display, '-localhost', '-rfbport', String(port), '-nopw', '-forever', '-shared', '-quiet'], { stdio: 'ignore' });
    const redetect = async () => {
      await tid('rail-tool-terminal').click();
      await tid('rail-tool-desktop').click();
    };
    try {
      await waitFor(async () => listens(port), (v) => v, `x11vnc on 127.0.0.1:${port}`);
      await redetect();
      await waitFor(() => tid('desktop-tile-vnc').textContent(), (t) => t.includes(`127.0.0.1:${port}`) && t.includes('127.0.0.1:5900'), 'both listeners');
      await tid('desktop-vnc-port').selectOption(String(port));
      await tid('desktop-open-vnc').click();
      // No password: the picked server, not the one on 5900.
      await waitFor(() => tid('desktop-status').textContent(), (t) => t === '640×480', 'the picked desktop');
      await tid('desktop-back').click();
      await tid('desktop-tile-vnc').waitFor();

      // Only the second one listens: it opens straight away.
      await stop(vnc);
      await redetect();
      await waitFor(() => tid('desktop-tile-vnc').textContent(), (t) => t.includes(`127.0.0.1:${port}`) && !t.includes(':5900'), 'one listener');
      assert.equal(await tid('desktop-vnc-port').count(), 0);
      await tid('desktop-open-vnc').click();
      await waitFor(() => tid('desktop-status').textContent(), (t) => t === '640×480', 'the only desktop');
      await tid('desktop-back').click();
      await tid('desktop-tile-vnc').waitFor();
    } finally {
      await stop(other);
      await stop(small.child);
      if (vnc.exitCode !== null || vnc.signalCode !== null) {
        vnc = startX11vnc();
        await waitFor(async () => listening5900(), (v) => v, 'x11vnc on 127.0.0.1:5900 again');
      }
    }
    assert.deepEqual(pageErrors, []);
  });

  // A 4K TigerVNC screen made smaller and larger again by xrandr on the server: the view
  // takes each new size and shows the picture of the new screen, not the old one's.
  it('follows a 4K screen that the server resizes, to its new size and picture', { skip: !existsSync(XVNC) && 'no Xvnc' }, async () => {
    let port = 5901;
    while (port < 5999 && listensOn(port)) port++;
    const number = 300 + ((process.pid + 77) % 300);
    const display = `:${number}`;
    const xvnc = spawn(XVNC, [display, '-rfbport', String(port), '-localhost', '-SecurityTypes', 'None', '-geometry', '3840x2160', '-depth', '24', '-nolisten', 'tcp', '-AlwaysShared'], { stdio: 'ignore' });
    const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
    // The colours of the view at remote pixels `spots` of a w×h screen, as the view places it.
    const coloursAt = (w, h, spots) =>
      page.evaluate(([w, h, spots]) => {
        const c = document.querySelector('[data-testid="desktop-canvas"]');
        const scale = Math.min(c.width / w, c.height / h);
        const ox = (c.width - w * scale) / 2, oy = (c.height - h * scale) / 2;
        const ctx = c.getContext('2d', { willReadFrequently: true });
        return spots.map(([rx, ry]) => {
          const d = ctx.getImageData(Math.floor(ox + rx * scale), Math.floor(oy + ry * scale), 1, 1).data;
          return [...d.slice(0, 3)].map((v) => v.toString(16).padStart(2, '0')).join('');
        });
      }, [w, h, spots]);
    // A new screen in one colour is 8 MB of pixels at 1920×1200 and 33 MB at 4K, and the
    // view gets two in each step (the resized screen, then the colour). Under this
    // harness a 4K one cost 2.1–3.2 s of CPU on two cores, two thirds of it Playwright's
    // own copy of every WebSocket message (without it the page's share is 0.3 s); on two
    // cores shared with three other tests a 4K colour took 4.5–13 s to show whole, still
    // right. So the picture gets more time than a page step, a 4K one most.
    const pictureMs = (w, h) => Math.max(STEP_MS, Math.round((60000 * w * h) / (3840 * 2160)));
    // The whole screen in one colour, seen in the view at its size: the middle and the
    // corners (the last remote pixels of the new size included).
    const shows = async (w, h, colour) => {
      await waitFor(() => tid('desktop-status').textContent(), (t) => t === `${w}×${h}`, `${w}×${h} in the view`, pictureMs(w, h));
      x('xsetroot', '-solid', `#${colour}`);
      const spots = [[w >> 1, h >> 1], [2, 2], [w - 3, h - 3], [w - 3, 2], [2, h - 3]];
      await waitFor(() => coloursAt(w, h, spots), (cs) => cs.every((c) => c === colour), `#${colour} over ${w}×${h}`, pictureMs(w, h));
    };
    try {
      await waitFor(async () => listensOn(port), (v) => v, `Xvnc on 127.0.0.1:${port}`);
      await tid('rail-tool-terminal').click();
      await tid('rail-tool-desktop').click();
      await waitFor(() => tid('desktop-tile-vnc').textContent(), (t) => t.includes(`127.0.0.1:${port}`), 'Xvnc detected');
      if (await tid('desktop-vnc-port').count()) await tid('desktop-vnc-port').selectOption(String(port));
      await tid('desktop-open-vnc').click();
      await shows(3840, 2160, '204080');
      // Each size follows the one before; 16:9 and 16:10 place the screen differently.
      for (const [w, h, colour] of [[1920, 1080, '80c040'], [3840, 2160, 'c08040'], [1920, 1200, '40c0c0']]) {
        x('xrandr', '--output', 'VNC-0', '--mode', `${w}x${h}`);
        await shows(w, h, colour);
        const sessionId = await page.locator('[data-testid="pane"][data-status="connected"]').getAttribute('data-session');
        const active = await page.evaluate((s) => window.api.desktop.active(s), sessionId);
        assert.equal(active?.width, w);
        assert.equal(active?.height, h);
      }
      await tid('desktop-back').click();
      await tid('desktop-tile-vnc').waitFor();
    } finally {
      await stop(xvnc);
    }
    assert.deepEqual(pageErrors, []);
  });

  it('installs through the recorded sudo and writes a password file the server accepts, from the setup view', async () => {
    await tid('desktop-vnc-setup').click();
    await tid('desktop-vnc-setup-view').waitFor();
    await waitFor(() => tid('desktop-vnc-setup-view').textContent(), (t) => t.includes('x11vnc') && t.includes('apt-get') && t.includes('по паролю'), 'setup detection');
    await tid('desktop-sudo').fill('wrong');
    await tid('desktop-install').click();
    await waitFor(() => tid('desktop-install-note').textContent(), (t) => t.includes('Пароль sudo не подошёл'), 'wrong sudo password');
    await tid('desktop-sudo').fill('sudopw');
    await tid('desktop-install').click();
    await waitFor(() => tid('desktop-install-note').textContent(), (t) => t.startsWith('Поставили'), 'installed');
    const log = readFileSync(calls, 'utf8');
    assert.match(log, /sudo -S -k -p  sh -c exec <\/dev\/null; .*apt-get install -y -qq x11vnc/);
    assert.ok(!log.includes('sudopw'), 'the sudo password reached only standard input');
    // Starting a desktop server runs on the same recorded tools.
    const sessionId = await page.locator('[data-testid="pane"][data-status="connected"]').getAttribute('data-session');
    assert.deepEqual(await page.evaluate((s) => window.api.desktop.rdpStart(s, 'sudopw', false), sessionId), { ok: true });
    assert.match(readFileSync(calls, 'utf8'), /systemctl enable --now xrdp/);

    await tid('desktop-password').fill('-e');
    await tid('desktop-password-save').click();
    await waitFor(() => tid('desktop-password-note').textContent(), (t) => t === 'Пароль рабочего стола сохранён.', 'password saved');
    // The same eight bytes the server's own tool makes for that password, private to the user.
    const file = join(home, '.vnc', 'passwd');
    const expected = execFileSync('sh', ['-c', `printf '%s\\n' -e | vncpasswd -f`]);
    assert.deepEqual(readFileSync(file), expected);
    assert.equal(statSync(file).mode & 0o777, 0o600);
  });

  it('closing the tab ends the desktop and its own SSH connection', async () => {
    await page.locator('.tool-head button', { hasText: 'Назад' }).click();
    await tid('desktop-tile-vnc').waitFor();
    const before = sshConnections();
    await openVnc('pw123');
    const sessionId = await page.locator('[data-testid="pane"][data-status="connected"]').getAttribute('data-session');
    assert.equal(sshConnections(), before + 1);
    // The tab holds a live SSH session: the close is confirmed first.
    await scriptDialogs(page, [true]);
    await page.locator('[data-testid="tab-close"]').first().click();
    await waitFor(() => page.evaluate((s) => window.api.desktop.active(s), sessionId), (v) => v === null, 'desktop ended');
    await waitFor(async () => sshConnections(), (n) => n === 0, 'no SSH connection left');
    assert.deepEqual(pageErrors, []);
  });
});
