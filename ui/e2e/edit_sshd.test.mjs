// End to end: editing and comparing remote files against vornik-devhost and Debian's
// sshd on 127.0.0.1 (internal-sftp). A text file opens in an editor tab and is saved
// with Ctrl+S; a change on the server makes the next save ask; an image previews; a
// fake local editor (a script set as `externalEditor`) saves, and a server-side change
// after that shows as a conflict; the tools tab compares a CRLF and an LF copy.

import { chownSync, existsSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, hasCommand, launchChromium, scriptDialogs, shellUser, startDevhost, startSshd, stopDevhost, waitFor, withTimeout } from './harness.mjs';

const STEP_MS = 20000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();
const REMOTE = shellUser();
const HOME = REMOTE.home;
// A 2×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGP4z8DwHwQZGBgAHe4D/d8/P4sAAAAASUVORK5CYII=', 'base64');

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

/** A file in the login user's home folder, owned by that user so the server may replace it. */
function serverFile(path, content) {
  writeFileSync(path, content);
  const id = spawnSync('id', ['-u', REMOTE.name], { encoding: 'utf8' }).stdout.trim();
  const gid = spawnSync('id', ['-g', REMOTE.name], { encoding: 'utf8' }).stdout.trim();
  if (id && process.getuid?.() === 0) chownSync(path, Number(id), Number(gid));
}

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : false;

describe('editing and comparing remote files against vornik-devhost and a loopback sshd', { skip }, () => {
  const dirs = [];
  const made = [];
  let sshd;
  let host;
  let context;
  let page;
  let have = false;
  let work;
  const prefix = `vornik-e2e-edit-${process.pid}`;
  const pageErrors = [];

  before(async () => {
    const a = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    work = mkdtempSync(join(tmpdir(), 'vornik-e2e-edit-'));
    dirs.push(a, configDir, profileDir, work);
    // The fake editor appends a marker and saves; once the test says so it saves again.
    const editor = join(work, 'fake-editor.sh');
    writeFileSync(editor, `#!/bin/sh\nprintf 'marker\\n' >> "$1"\nwhile [ ! -e '${join(work, 'again')}' ]; do sleep 0.1; done\nsleep 1\nprintf 'second\\n' >> "$1"\n`);
    chmodSync(editor, 0o755);
    writeFileSync(join(configDir, 'settings.json'), JSON.stringify({ externalEditor: editor }));
    sshd = await startSshd(a);
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1400, height: 850 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
    have = await hasCommand(page, 'sftp_read_file', { sessionId: 'none', remotePath: '/x' });
  });

  after(async () => {
    writeFileSync(join(work, 'again'), '');
    await context?.close().catch(() => {});
    await stopDevhost(host);
    await stop(sshd?.child);
    for (const p of made) rmSync(p, { recursive: true, force: true });
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-edit-${name}.png`) });
  const entry = (name) => page.locator(`[data-testid="fm-remote-list-entry"][data-name="${name}"]`);
  const editor = (path) => page.locator(`[data-testid="editor-tab"][data-path="${path}"]`);
  const saveState = (path) => editor(path).locator('[data-testid="editor-save-state"]').getAttribute('data-state');

  async function openPanel() {
    const saved = await page.evaluate(
      (cfg) => window.api.servers.save(cfg),
      { name: 'edit-sftp', host: '127.0.0.1', port: sshd.port, username: REMOTE.name, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
    );
    assert.ok(saved, 'saved');
    await page.reload();
    await page.locator('[data-testid="rail-server"]', { hasText: 'edit-sftp' }).dblclick();
    await page.locator('[data-testid="hostkey-dialog"]').waitFor();
    await page.locator('[data-testid="hostkey-accept"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
    await page.locator('[data-testid="tool-sftp"]').click();
    await page.locator('[data-testid="file-panel"]').waitFor();
    await page.locator('[data-testid="fm-filter"]').fill(prefix);
  }

  it('opens a text file in an editor tab, saves it with Ctrl+S and asks before overwriting a server change', async (t) => {
    if (!have) return t.skip('the core has no remote file reads yet');
    const file = join(HOME, `${prefix}.conf`);
    made.push(file);
    serverFile(file, 'listen 80;\r\nserver_name a;\r\n');
    await openPanel();
    await entry(`${prefix}.conf`).dblclick();
    const ed = editor(file);
    await ed.locator('.cm-content').waitFor();
    assert.match(await ed.locator('.cm-content').innerText(), /listen 80;\nserver_name a;/);
    await ed.locator('.cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('# added');
    await waitFor(() => ed.getAttribute('data-dirty'), (d) => d === 'yes', 'tab dirty');
    await page.keyboard.press('Control+s');
    await waitFor(() => saveState(file), (s) => s === 'saved', 'saved');
    // The CRLF breaks come back on the server.
    assert.equal(readFileSync(file, 'utf8'), 'listen 80;\r\nserver_name a;\r\n# added');
    assert.equal(await ed.getAttribute('data-dirty'), 'no');
    await shot('saved');

    // Someone changes the file on the server: the next save asks; "no" keeps the tab dirty.
    writeFileSync(file, 'theirs\n');
    const later = new Date(Date.now() + 100000);
    utimesSync(file, later, later);
    await ed.locator('.cm-content').click();
    await page.keyboard.type('!');
    await scriptDialogs(page, [false]);
    await page.keyboard.press('Control+s');
    await waitFor(() => saveState(file), (s) => s === 'idle', 'refused overwrite back to idle');
    assert.equal(readFileSync(file, 'utf8'), 'theirs\n');
    assert.equal(await ed.getAttribute('data-dirty'), 'yes');
    // "Yes" overwrites.
    await scriptDialogs(page, [true]);
    await page.keyboard.press('Control+s');
    await waitFor(() => saveState(file), (s) => s === 'saved', 'overwritten');
    assert.match(readFileSync(file, 'utf8'), /# added!/);
  });

  it('previews an image in an editor tab', async (t) => {
    if (!have) return t.skip('the core has no remote file reads yet');
    const file = join(HOME, `${prefix}.png`);
    made.push(file);
    serverFile(file, PNG);
    // Back to the terminal tab that holds the file panel.
    await page.locator('[data-testid="tab"]').first().click();
    await page.locator('[data-testid="fm-refresh"]').click();
    await entry(`${prefix}.png`).dblclick();
    const img = editor(file).locator('[data-testid="editor-image"]');
    await img.waitFor();
    await waitFor(() => img.evaluate((e) => e.naturalWidth), (w) => w === 2, 'image decoded');
    await shot('image');
  });

  it('uploads the fake editor\'s save and shows a later server change', async (t) => {
    if (!have) return t.skip('the core has no remote file reads yet');
    const file = join(HOME, `${prefix}-ext.txt`);
    made.push(file);
    serverFile(file, 'start\n');
    // Back to the terminal tab that holds the file panel.
    await page.locator('[data-testid="tab"]').first().click();
    await page.locator('[data-testid="fm-refresh"]').click();
    await entry(`${prefix}-ext.txt`).click({ button: 'right' });
    await page.locator('[data-testid="fm-menu-external"]').click();
    const row = page.locator(`[data-testid="fm-edit"][data-path="${file}"]`);
    await waitFor(() => row.getAttribute('data-state').catch(() => null), (s) => s === 'synced', 'synced');
    assert.equal(await row.locator('[data-testid="fm-edit-state"]').textContent(), 'сохранено');
    assert.equal(readFileSync(file, 'utf8'), 'start\nmarker\n');
    // The server's copy changes; the editor's next save is not uploaded.
    writeFileSync(file, 'theirs\n');
    const later = new Date(Date.now() + 100000);
    utimesSync(file, later, later);
    writeFileSync(join(work, 'again'), '');
    await waitFor(() => row.getAttribute('data-state').catch(() => null), (s) => s === 'conflict', 'conflict');
    assert.equal(await row.locator('[data-testid="fm-edit-state"]').textContent(), 'изменён на сервере');
    assert.equal(readFileSync(file, 'utf8'), 'theirs\n');
    await shot('external');
  });

  it('compares a CRLF and an LF copy in the tools tab and shows the note', async (t) => {
    if (!have) return t.skip('the core has no file comparison yet');
    const crlf = join(work, 'crlf.txt');
    const lf = join(work, 'lf.txt');
    writeFileSync(crlf, 'one\r\ntwo\r\n');
    writeFileSync(lf, 'one\ntwo\n');
    await page.keyboard.press('Control+Shift+KeyP');
    await page.locator('[data-testid="palette-input"]').waitFor();
    await page.keyboard.type('Утилиты');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="tools-pick-diff"]').click();
    await page.locator('[data-testid="tool-diff"]').waitFor();
    await page.locator('[data-testid="diff-a-path"]').fill(crlf);
    await page.locator('[data-testid="diff-b-path"]').fill(lf);
    await page.locator('[data-testid="diff-run"]').click();
    await page.locator('[data-testid="diff-note"]').waitFor();
    assert.equal(
      await page.locator('[data-testid="diff-note"]').textContent(),
      'Содержимое совпадает, различаются только концы строк: в одном файле CRLF, в другом LF',
    );
    assert.equal(await page.locator('[data-testid="diff-verdict"]').textContent(), '+2 −2');
    assert.equal(await page.locator('[data-testid="diff-line"]').count(), 4);
    await shot('diff');
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
