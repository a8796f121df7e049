// End to end: transfers of the file manager against vornik-devhost and Debian's sshd on
// 127.0.0.1. Three files go up through the (scripted) file dialog with two transfer
// slots, a name that exists is replaced only after the question, a folder dropped from
// the desktop goes up, and a 200 MiB download is paused, resumed, cancelled and retried.
// Every file is checked by its SHA-256 on this machine's disk.

import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, scriptDialogs, shellUser, startDevhost, startSshd, stopDevhost, waitFor, waitForProgress, withTimeout } from './harness.mjs';

const STEP_MS = 30000;
const REMOTE = shellUser();
const HOME = REMOTE.home;

const sha = (p) => createHash('sha256').update(readFileSync(p)).digest('hex');

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : false;

describe('transfers of the file manager against vornik-devhost and a loopback sshd', { skip }, () => {
  const dirs = [];
  const made = [];
  let sshd;
  let host;
  let context;
  let page;
  let haveTransfers = false;
  const pageErrors = [];
  const prefix = `vornik-e2e-xfer-${process.pid}`;
  const remoteDir = join(HOME, prefix);
  let localDir;

  before(async () => {
    const a = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    localDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-local-'));
    dirs.push(a, configDir, profileDir, localDir);
    made.push(remoteDir);
    sshd = await startSshd(a);
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1400, height: 900 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
    haveTransfers = await page.evaluate(() => window.api.invoke('sftp_cancel_transfer', { id: 'none' }).then(() => true, () => false));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    await stop(sshd?.child);
    for (const p of made) rmSync(p, { recursive: true, force: true });
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const entry = (name) => page.locator(`[data-testid="fm-remote-list-entry"][data-name="${name}"]`);
  const row = (name) => page.locator(`[data-testid="fm-transfer"][data-name="${name}"]`);
  // Every "sftp-transfer" event the page heard, in order.
  const events = () => page.evaluate(() => window.__transfers.slice());

  it('uploads with two slots, asks before replacing, takes a dropped folder, and pauses, resumes, cancels and retries a download', async (t) => {
    if (!haveTransfers) return t.skip('the core has no transfer commands yet');
    await page.evaluate(() => window.api.settings.set({ sftpConcurrency: 2 }));
    const saved = await page.evaluate(
      (cfg) => window.api.servers.save(cfg),
      { name: 'xfer', host: '127.0.0.1', port: sshd.port, username: REMOTE.name, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
    );
    assert.ok(saved);
    await page.reload();
    await page.locator('[data-testid="workspace"]').waitFor();
    await page.evaluate(() => {
      window.__transfers = [];
      window.api.listen('sftp-transfer', (e) => window.__transfers.push(e));
    });
    await page.locator('[data-testid="rail-server"]', { hasText: 'xfer' }).dblclick();
    await page.locator('[data-testid="hostkey-dialog"]').waitFor();
    await page.locator('[data-testid="hostkey-accept"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
    await page.locator('[data-testid="tool-sftp"]').click();
    await waitFor(() => page.locator('[data-testid="fm-path"]').getAttribute('data-path'), (p) => p === HOME, 'home listed');
    // The work folder is made by the panel, so it belongs to the login user.
    await page.locator('[data-testid="fm-mkdir"]').click();
    await page.locator('[data-testid="fm-mkdir-name"]').fill(prefix);
    await page.locator('[data-testid="fm-mkdir-ok"]').click();
    await entry(prefix).dblclick();
    await waitFor(() => page.locator('[data-testid="fm-path"]').getAttribute('data-path'), (p) => p === remoteDir, 'work folder listed');

    // Three files through the files dialog: all queued, then two at a time.
    const ups = [0, 1, 2].map((i) => join(localDir, `up${i}.bin`));
    ups.forEach((p, i) => writeFileSync(p, randomBytes(8 * 1024 * 1024 + i)));
    await scriptDialogs(page, [ups]);
    await page.locator('[data-testid="fm-upload-files"]').click();
    await waitFor(() => page.locator('[data-testid="fm-transfer"][data-state="done"]').count(), (n) => n === 3, 'three uploads done');
    for (const p of ups) assert.equal(sha(join(remoteDir, p.split('/').pop())), sha(p));
    const seq = (await events()).filter((e) => e.direction === 'upload');
    // Each chosen path is a batch of its own: every file is queued before it starts.
    const firstOf = new Map();
    for (const e of seq) if (!firstOf.has(e.id)) firstOf.set(e.id, e.state);
    assert.deepEqual([...firstOf.values()], ['queued', 'queued', 'queued']);
    const running = new Set();
    let third = null;
    let finalsBeforeThird = 0;
    for (const e of seq) {
      if (e.state === 'active' && !running.has(e.id)) {
        running.add(e.id);
        if (running.size === 3) third = e;
      }
      if (['done', 'error', 'canceled'].includes(e.state) && !third) finalsBeforeThird++;
    }
    assert.ok(third, 'the third started');
    assert.ok(finalsBeforeThird >= 1, 'the third started only after one of the first two had ended');
    await entry('up2.bin').waitFor();

    // A name that exists: "Отмена" keeps the server's file, "Заменить" replaces it.
    writeFileSync(ups[0], randomBytes(1000));
    const before = sha(join(remoteDir, 'up0.bin'));
    // The second upload's answers are queued only once the first one's question has been
    // asked: queued at once, its file dialog could take the answer meant for the question.
    const asked = async () => (await page.evaluate(() => window.api.invoke('devhost_shown_messages'))).length;
    const askedBefore = await asked();
    await scriptDialogs(page, [[ups[0]], false]);
    await page.locator('[data-testid="fm-upload-files"]').click();
    await waitFor(asked, (n) => n > askedBefore, 'the question of the cancelled upload');
    await scriptDialogs(page, [[ups[0]], true]);
    await page.locator('[data-testid="fm-upload-files"]').click();
    await waitFor(async () => sha(join(remoteDir, 'up0.bin')), (h) => h === sha(ups[0]), 'replaced after the question');
    assert.notEqual(before, sha(ups[0]));
    assert.equal((await events()).filter((e) => e.state === 'queued').length, 4, 'the cancelled question uploaded nothing');

    // A folder dropped from the desktop onto the remote list.
    const folder = join(localDir, 'dropped');
    mkdirSync(join(folder, 'sub'), { recursive: true });
    writeFileSync(join(folder, 'a.txt'), 'a');
    writeFileSync(join(folder, 'sub', 'b.bin'), randomBytes(300000));
    const box = await page.locator('[data-testid="fm-remote-list"]').boundingBox();
    const label = await page.evaluate(() => window.api.label);
    await page.evaluate(
      (payload) => window.api.invoke('devhost_emit_test', { event: 'window:drag-drop', payload }),
      { label, paths: [folder], x: box.x + box.width / 2, y: box.y + box.height / 2 },
    );
    // The folder's files go as transfers of their own, so each one is waited for.
    for (const name of ['dropped/sub/b.bin', 'dropped/a.txt']) {
      await waitFor(() => existsSync(join(remoteDir, name)) && row(name).getAttribute('data-state'), (s) => s === 'done', `${name} of the dropped folder uploaded`);
    }
    assert.equal(sha(join(remoteDir, 'dropped', 'sub', 'b.bin')), sha(join(folder, 'sub', 'b.bin')));
    assert.equal(sha(join(remoteDir, 'dropped', 'a.txt')), sha(join(folder, 'a.txt')));

    // 200 MiB down: paused as soon as it moves, resumed, cancelled, retried.
    const bigName = 'big.bin';
    const fd = openSync(join(remoteDir, bigName), 'w');
    const block = randomBytes(1024 * 1024);
    for (let i = 0; i < 200; i++) writeSync(fd, block, 0, block.length, i * block.length);
    closeSync(fd);
    const down = join(localDir, 'down');
    mkdirSync(down);
    // The page pauses the download at its first progress report, and again once it is
    // resumed, so that neither the resume nor the cancel can come too late.
    await page.evaluate(() => {
      window.__auto = { id: null, pauses: 0, armed: true, held: false };
      window.api.listen('sftp-transfer', (e) => {
        const a = window.__auto;
        if (e.direction !== 'download' || (a.id && a.id !== e.id)) return;
        if (e.state === 'paused') a.held = true;
        else if (e.state === 'active' && a.held) {
          // The resume: the next report pauses it again.
          a.held = false;
          a.armed = a.pauses < 2;
        } else if (e.state === 'active' && e.transferred > 0 && a.armed) {
          a.id = e.id;
          a.armed = false;
          a.pauses++;
          void window.api.transfers.pause(e.id);
        }
      });
    });
    const bigState = () => row(bigName).getAttribute('data-state');
    const coreSaid = async (state) => (await events()).filter((e) => e.filename === bigName && e.state === state).length;
    await page.locator('[data-testid="fm-refresh"]').click();
    await entry(bigName).click({ button: 'right' });
    await scriptDialogs(page, [down]);
    await page.locator('[data-testid="fm-menu-download"]').click();
    await waitFor(() => coreSaid('paused'), (n) => n === 1, 'the core reported the pause');
    await waitFor(bigState, (s) => s === 'paused', 'shown paused');
    assert.match(await row(bigName).locator('[data-testid="fm-transfer-state"]').textContent(), /пауза/);
    await row(bigName).locator('[data-testid="fm-transfer-resume"]').click();
    await waitFor(async () => (await events()).filter((e) => e.filename === bigName).map((e) => `${e.state}:${e.transferred}`).join(' '), (s) => s.split('paused').length === 3, 'resumed, then paused again');
    await row(bigName).locator('[data-testid="fm-transfer-cancel"]').click();
    await waitFor(() => coreSaid('canceled'), (n) => n === 1, 'the core reported the cancel');
    await waitFor(bigState, (s) => s === 'canceled', 'shown cancelled');
    assert.deepEqual(readdirSync(down), [], 'nothing left after the cancel');
    await row(bigName).locator('[data-testid="fm-transfer-retry"]').click();
    // 200 MiB again: on a loaded machine (a sanitizer build beside other suites) that takes
    // longer than a step, so the wait is bounded by the transfer standing still instead.
    const retried = async () => ({ state: await bigState(), transferred: (await events()).filter((e) => e.filename === bigName).at(-1)?.transferred ?? 0 });
    await waitForProgress(retried, (v) => v.state === 'done', (v) => v.transferred, 'the retried download done');
    assert.equal(sha(join(down, bigName)), sha(join(remoteDir, bigName)));
    assert.deepEqual(readdirSync(down), [bigName]);
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
