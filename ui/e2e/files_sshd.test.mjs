// End to end: the file manager of an SSH tab against vornik-devhost and Debian's sshd on
// 127.0.0.1, once with internal-sftp and once without any SFTP subsystem (the panel then
// works over SCP and shell commands and shows the "SCP" badge). Each step is checked on
// the server's disk, which is this machine's.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, scriptDialogs, shellUser, startDevhost, startSshd, stopDevhost, waitFor, withTimeout } from './harness.mjs';

const STEP_MS = 20000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();
// The dev host's local home is a folder of the test's own: the machine's home changes
// under other tests running beside this one, and its listing is compared whole.
const LOCAL_HOME = mkdtempSync(join(tmpdir(), 'vornik-e2e-home-'));
const REMOTE = shellUser();
const HOME = REMOTE.home;

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : false;

describe('file manager against vornik-devhost and loopback sshd servers', { skip }, () => {
  const dirs = [];
  const made = [];
  let sftpd;
  let plain;
  let host;
  let context;
  let page;
  let haveFiles = false;
  const pageErrors = [];

  before(async () => {
    const a = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const b = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    dirs.push(a, b, configDir, profileDir, LOCAL_HOME);
    writeFileSync(join(LOCAL_HOME, '.profile'), '# local\n');
    writeFileSync(join(LOCAL_HOME, 'notes.txt'), 'local notes\n');
    mkdirSync(join(LOCAL_HOME, 'projects'));
    sftpd = await startSshd(a);
    plain = await startSshd(b, { sftp: '' });
    host = await startDevhost(configDir, { HOME: LOCAL_HOME });
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1400, height: 850 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
    haveFiles = await page.evaluate(() => window.api.invoke('sftp_list', { sessionId: 'none', path: '.' }).then(() => true, (e) => !/not found/.test(String(e))));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    await stop(sftpd?.child);
    await stop(plain?.child);
    for (const p of made) rmSync(p, { recursive: true, force: true });
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-files-${name}.png`) });
  const entry = (name) => page.locator(`[data-testid="fm-remote-list-entry"][data-name="${name}"]`);
  const shownNames = () => page.locator('[data-testid="fm-remote-list-entry"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-name')));

  async function openServer(name, sshd) {
    const saved = await page.evaluate(
      (cfg) => window.api.servers.save(cfg),
      { name, host: '127.0.0.1', port: sshd.port, username: REMOTE.name, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
    );
    assert.ok(saved, 'saved');
    await page.reload();
    await page.locator('[data-testid="rail-server"]', { hasText: name }).dblclick();
    await page.locator('[data-testid="hostkey-dialog"]').waitFor();
    await page.locator('[data-testid="hostkey-accept"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
  }

  async function filesFlow(tag, scp) {
    const prefix = `vornik-e2e-${process.pid}-${tag}`;
    const small = join(HOME, `${prefix}-small.bin`);
    const big = join(HOME, `${prefix}-big.bin`);
    writeFileSync(small, 'x'.repeat(10));
    writeFileSync(big, 'y'.repeat(5000));
    made.push(small, big);
    await page.locator('[data-testid="tool-sftp"]').click();
    await page.locator('[data-testid="file-panel"]').waitFor();
    // The home folder is listed first.
    await waitFor(
      async () => `${await page.locator('[data-testid="fm-path"]').getAttribute('data-path')}|${await page.locator('[data-testid="fm-error"]').allTextContents()}`,
      (p) => p === `${HOME}|`,
      'home folder listed',
    );
    await entry(`${prefix}-big.bin`).waitFor();
    assert.equal(await page.locator('[data-testid="fm-scp-badge"]').count(), scp ? 1 : 0, 'SCP badge');
    // Filter, then sort by size (largest first).
    await page.locator('[data-testid="fm-filter"]').fill(prefix);
    await waitFor(shownNames, (n) => n.length === 2, 'filtered to the two files');
    await page.locator('[data-testid="fm-remote-list-col-size"]').click();
    assert.deepEqual(await shownNames(), [`${prefix}-big.bin`, `${prefix}-small.bin`]);
    await page.locator('[data-testid="fm-remote-list-col-size"]').click();
    assert.deepEqual(await shownNames(), [`${prefix}-small.bin`, `${prefix}-big.bin`]);
    // Create a folder.
    const dir = join(HOME, `${prefix}-dir`);
    made.push(dir);
    await page.locator('[data-testid="fm-mkdir"]').click();
    await page.locator('[data-testid="fm-mkdir-name"]').fill(`${prefix}-dir`);
    await page.locator('[data-testid="fm-mkdir-ok"]').click();
    await entry(`${prefix}-dir`).waitFor();
    assert.ok(statSync(dir).isDirectory(), 'folder created on the server');
    // Rename it with F2.
    const renamed = join(HOME, `${prefix}-renamed`);
    made.push(renamed);
    await entry(`${prefix}-dir`).click();
    await page.keyboard.press('F2');
    await page.locator('[data-testid="fm-rename-input"]').fill(`${prefix}-renamed`);
    await page.keyboard.press('Enter');
    await entry(`${prefix}-renamed`).waitFor();
    assert.ok(statSync(renamed).isDirectory() && !existsSync(dir), 'renamed on the server');
    // 750 in the permissions editor.
    await entry(`${prefix}-renamed`).click({ button: 'right' });
    await page.locator('[data-testid="fm-menu-props"]').click();
    await page.locator('[data-testid="fm-perm-input"]').fill('750');
    await page.locator('[data-testid="fm-perm-ok"]').click();
    await waitFor(async () => statSync(renamed).mode & 0o777, (m) => m === 0o750, 'mode 750 on the server');
    await shot(`${tag}-listed`);
    // Delete after the confirmation.
    await scriptDialogs(page, [true]);
    await entry(`${prefix}-renamed`).click();
    await page.keyboard.press('Delete');
    await waitFor(async () => existsSync(renamed), (e) => e === false, 'folder deleted on the server');
    await waitFor(() => entry(`${prefix}-renamed`).count(), (n) => n === 0, 'folder gone from the list');
    // A name that is no UTF-8 cannot reach the page exactly: it is shown marked, and a
    // delete of it does nothing at all (no question, the file stays).
    const odd = Buffer.concat([Buffer.from(join(HOME, `${prefix}-caf`)), Buffer.from([0xe9])]);
    writeFileSync(odd, 'latin-1');
    made.push(odd);
    await page.locator('[data-testid="fm-refresh"]').click();
    const marked = page.locator('[data-testid="fm-remote-list-entry"] .fm-unreadable', { hasText: `${prefix}-caf\uFFFD` });
    await marked.waitFor();
    await shot(`${tag}-unreadable`);
    await marked.click();
    await page.keyboard.press('Delete');
    await page.locator('[data-testid="fm-refresh"]').click();
    await marked.waitFor();
    assert.ok(existsSync(odd), 'the file whose name could not be read is still there');
  }

  it('lists, sorts, filters, creates, renames, chmods and deletes over SFTP', async (t) => {
    if (!haveFiles) return t.skip('the core has no remote file commands yet');
    await openServer('files-sftp', sftpd);
    await filesFlow('sftp', false);
  });

  it('shows the local home folder beside the server in dual-pane mode', async (t) => {
    if (!haveFiles) return t.skip('the core has no remote file commands yet');
    await page.locator('[data-testid="fm-dual"]').click();
    await waitFor(() => page.locator('[data-testid="fm-local-path"]').getAttribute('data-path'), (p) => p === LOCAL_HOME, 'local home listed');
    // A home folder may hold only dot-files: show them, then every local entry is there.
    await page.locator('[data-testid="fm-hidden"]').click();
    const want = readdirSync(LOCAL_HOME).sort();
    await waitFor(
      () => page.locator('[data-testid="fm-local-list-entry"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-name')).sort()),
      (names) => JSON.stringify(names) === JSON.stringify(want),
      'the local home folder listed',
    );
    await shot('dual');
    // The tab holds a live SSH session: the close is confirmed first.
    await scriptDialogs(page, [true]);
    await page.locator('[data-testid="tab-close"]').first().click();
    await page.locator('[data-testid="empty-work"]').waitFor();
  });

  it('works the same over SCP where the server has no SFTP, with the SCP badge', async (t) => {
    if (!haveFiles) return t.skip('the core has no remote file commands yet');
    await openServer('files-scp', plain);
    await filesFlow('scp', true);
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
