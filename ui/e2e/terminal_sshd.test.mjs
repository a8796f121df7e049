// End to end: the real core behind vornik-devhost, Debian's sshd on 127.0.0.1
// started here with its own host and client keys, and Debian's Chromium on
// the built page. A server saved over the bridge is opened from the rail, its
// host key accepted, a command typed and its output seen; the pane is split
// with a local shell; closing the tab ends the SSH connection.
// It skips itself while the core has no terminal sessions yet.

import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, paneText, scriptDialogs, shellUser, startDevhost, startSshd, withTimeout } from './harness.mjs';

const STEP_MS = 20000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, what, ms = STEP_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms: ${what}`);
    await sleep(50);
  }
}

/** Established TCP connections to a local port, read from the kernel's table. */
function establishedTo(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  let n = 0;
  for (const f of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!existsSync(f)) continue;
    for (const line of readFileSync(f, 'utf8').split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length > 3 && cols[1].endsWith(`:${hex}`) && cols[3] === '01') n += 1;
    }
  }
  return n;
}

/** Whether a process runs (a zombie waiting for its parent counts as ended). */
function alive(pid) {
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
}

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : false;

describe('terminal over SSH against vornik-devhost and a loopback sshd', { skip }, () => {
  let dirs = [];
  let sshd;
  let host;
  let context;
  let page;
  let haveSsh = false;
  let haveLocal = false;
  let sshTab = false;
  const pageErrors = [];

  before(async () => {
    const sshDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    dirs = [sshDir, configDir, profileDir];
    sshd = await startSshd(sshDir);
    // The local shell is a plain sh: the login shell here reads rc files that take seconds.
    writeFileSync(join(configDir, 'settings.json'), JSON.stringify({ localShell: '/bin/sh' }));
    host = await startDevhost(configDir);
    const url = host.url;
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1280, height: 800 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(url);
    await page.locator('[data-testid="workspace"]').waitFor();
    // A command the core does not have is refused with "Command … not found".
    const probe = (cmd, args) => page.evaluate(([cmd, args]) => window.api.invoke(cmd, args).then(() => 'ok', (e) => String(e?.message ?? e)), [cmd, args]);
    haveLocal = !/not found/.test(await probe('session_replay', { id: 'probe' }));
    haveSsh = !/not found/.test(await probe('session_open_ssh', { p: {} }));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stop(host?.child);
    await stop(sshd?.child);
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-${name}.png`) });
  const paneHas = (i, re) =>
    page.waitForFunction(
      ([i, src]) => new RegExp(src).test(window.__paneText('[data-testid="pane"]', i)),
      [i, re.source],
      { timeout: STEP_MS },
    );

  it('opens a saved server from the rail, accepts its key and runs echo hi', async (t) => {
    if (!haveSsh) return t.skip('the core has no SSH terminal sessions yet');
    const saved = await page.evaluate(
      (cfg) => window.api.servers.save(cfg),
      { name: 'loopback', host: '127.0.0.1', port: sshd.port, username: shellUser().name, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
    );
    assert.ok(saved && saved.id, JSON.stringify(saved));
    await page.reload();
    await page.locator('[data-testid="rail-server"]', { hasText: 'loopback' }).dblclick();
    await page.locator('[data-testid="hostkey-dialog"]').waitFor();
    await shot('hostkey');
    await page.locator('[data-testid="hostkey-accept"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
    // Typed before the shell printed its prompt, the line would be echoed around the
    // prompt ("ech$ o hi"), as in any terminal: wait for it, as a user would.
    await paneHas(0, /\$\s*$/);
    // No click: the terminal has the keyboard once the host-key question is answered.
    await page.keyboard.type('echo hi');
    await page.keyboard.press('Enter');
    await paneHas(0, /echo hi.*hi/);
    assert.equal(establishedTo(sshd.port), 1);
    sshTab = true;
    await shot('ssh-connected');
  });

  it("records typed lines without the terminal's own colour replies", async (t) => {
    if (!sshTab) return t.skip('no SSH session');
    // The query makes the terminal answer with its background colour, as vi does at start.
    await page.keyboard.type("printf '\\033]11;?\\007'; read -rs -t 2 r; echo got-reply");
    await page.keyboard.press('Enter');
    await paneHas(0, /echo got-reply[\s\S]*got-reply/);
    const typed = async () =>
      (await page.evaluate(() => window.api.actionLog.list(500)))
        .filter((r) => r.action === 'terminal.line')
        .map((r) => r.detail?.line ?? '');
    await until(async () => (await typed()).some((l) => l.includes('got-reply')), 'the typed line in the action log');
    const lines = await typed();
    assert.ok(!lines.some((l) => /rgb:/.test(l)), JSON.stringify(lines));
    assert.ok(lines.includes('echo hi'), JSON.stringify(lines));
  });

  let shellPids = [];

  it('splits the pane with a local shell and types into it', async (t) => {
    if (!haveLocal) return t.skip('the core has no terminal sessions yet');
    // Without SSH sessions the split is made in a local terminal tab of its own.
    if (!sshTab) {
      await page.locator('[data-testid="tool-new-local"]').click();
      await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
    }
    await page.locator('[data-testid="tool-split-row"]').click();
    await page.locator('[data-testid="split-local"]').click();
    await page.locator('[data-testid="pane"]').nth(1).waitFor();
    await until(() => page.locator('[data-testid="pane"][data-status="connected"]').count().then((n) => n === 2), 'two connected panes');
    await paneHas(1, /[$#]\s*$/);
    await page.locator('[data-testid="pane"] textarea').nth(1).focus();
    await page.keyboard.type('echo local-$((6*7)) pid-$$');
    await page.keyboard.press('Enter');
    await paneHas(1, /local-42 pid-\d+/);
    const rows = await paneText(page, 1);
    shellPids = [...rows.matchAll(/local-42 pid-(\d+)/g)].map((m) => Number(m[1]));
    assert.ok(shellPids.length >= 1);
    assert.ok(alive(shellPids[0]), 'the local shell runs');
    await shot('split-local');
  });

  it("draws a typed letter's echo as it is parsed, not in a later animation frame", async (t) => {
    if (!haveLocal) return t.skip('the core has no terminal sessions yet');
    await paneHas(1, /[$#]\s*$/);
    // Tells whether the terminal drew the letter in a task (the message's) or inside an
    // animation frame, whichever renderer draws.
    await page.evaluate(() => {
      const term = document.querySelectorAll('[data-testid="pane"] .xterm-host')[1].vornikTerminal;
      const count = () => (window.__paneText('[data-testid="pane"]', 1).match(/Q/g) ?? []).length;
      const base = count();
      const seen = { where: null };
      let inFrame = false;
      const raf = window.requestAnimationFrame;
      window.requestAnimationFrame = (cb) =>
        raf.call(window, (ts) => {
          inFrame = true;
          try {
            cb(ts);
          } finally {
            inFrame = false;
          }
        });
      const drawn = term.onRender(() => {
        if (seen.where === null && count() > base) seen.where = inFrame ? 'frame' : 'task';
      });
      seen.restore = () => {
        window.requestAnimationFrame = raf;
        drawn.dispose();
      };
      window.__echoSeen = seen;
    });
    await page.locator('[data-testid="pane"] textarea').nth(1).focus();
    await page.keyboard.press('Shift+KeyQ');
    await page.waitForFunction(() => window.__echoSeen.where !== null, null, { timeout: STEP_MS });
    const where = await page.evaluate(() => {
      window.__echoSeen.restore();
      return window.__echoSeen.where;
    });
    assert.equal(where, 'task');
    // The tty's line kill clears the letter; the shell never runs it.
    await page.keyboard.press('Control+U');
  });

  it('closing the tab ends its sessions (the local shell and the SSH connection)', async (t) => {
    if (!haveLocal) return t.skip('the core has no terminal sessions yet');
    // The tab holds a live SSH session: the close is confirmed first.
    if (sshTab) await scriptDialogs(page, [true]);
    await page.locator('[data-testid="tab-close"]').first().click();
    await page.locator('[data-testid="empty-work"]').waitFor();
    await until(() => shellPids.every((pid) => !alive(pid)), 'the local shell to end');
    if (sshTab) await until(() => establishedTo(sshd.port) === 0, 'the SSH connection to close');
    await shot('closed');
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
