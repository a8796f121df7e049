// End to end: editing and comparing remote files against vornik-devhost and Debian's
// sshd on 127.0.0.1 (internal-sftp). A text file opens in an editor tab and is saved
// with Ctrl+S; a change on the server makes the next save ask; an image previews; a
// fake local editor (a script set as `externalEditor`) saves, and a server-side change
// after that shows as a conflict; the tools tab compares a CRLF and an LF copy; the
// folder comparison uploads exactly the changed and new files through the transfers;
// a remote file dragged out with the button up (the dev host cannot drag) is saved in
// the home folder's Downloads beside the name already taken there.

import { chownSync, existsSync, mkdirSync, mkdtempSync, statSync, readFileSync, rmSync, utimesSync, writeFileSync, chmodSync } from 'node:fs';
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

/** Gives a path in the login user's home folder to that user, so the server may replace it. */
function giveToLogin(path) {
  const id = spawnSync('id', ['-u', REMOTE.name], { encoding: 'utf8' }).stdout.trim();
  const gid = spawnSync('id', ['-g', REMOTE.name], { encoding: 'utf8' }).stdout.trim();
  if (id && process.getuid?.() === 0) chownSync(path, Number(id), Number(gid));
}

/** A file in the login user's home folder, owned by that user so the server may replace it. */
function serverFile(path, content) {
  writeFileSync(path, content);
  giveToLogin(path);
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
  let localHome;
  const prefix = `vornik-e2e-edit-${process.pid}`;
  const pageErrors = [];

  before(async () => {
    const a = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    work = mkdtempSync(join(tmpdir(), 'vornik-e2e-edit-'));
    // The dev host's own home: the local pane starts there.
    localHome = mkdtempSync(join(tmpdir(), 'vornik-e2e-home-'));
    dirs.push(a, configDir, profileDir, work, localHome);
    // The fake editor appends a marker and saves; once the test says so it saves again.
    const editor = join(work, 'fake-editor.sh');
    writeFileSync(editor, `#!/bin/sh\nprintf 'marker\\n' >> "$1"\nwhile [ ! -e '${join(work, 'again')}' ]; do sleep 0.1; done\nsleep 1\nprintf 'second\\n' >> "$1"\n`);
    chmodSync(editor, 0o755);
    writeFileSync(join(configDir, 'settings.json'), JSON.stringify({ externalEditor: editor }));
    sshd = await startSshd(a);
    host = await startDevhost(configDir, { HOME: localHome, XDG_CONFIG_HOME: join(localHome, '.config') });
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
    // The second side on the server, chosen in the session's folder browser.
    const where = page.locator('[data-testid="diff-b-where"]');
    const sessionValue = await where.locator('option').nth(1).getAttribute('value');
    await where.selectOption(sessionValue);
    await page.locator('[data-testid="diff-b-path"]').fill('');
    await page.locator('[data-testid="diff-b-pick"]').click();
    const picker = page.locator('[data-testid="diff-remote-picker"]');
    await waitFor(() => picker.locator('[data-testid="diff-remote-picker-path"]').textContent(), (p) => p === HOME, 'home listed');
    await picker.locator(`[data-testid="diff-remote-picker-entry"][data-name="${prefix}-ext.txt"]`).click();
    await picker.waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-testid="diff-b-path"]').inputValue(), join(HOME, `${prefix}-ext.txt`));
  });

  /** SHA-256 of files below the login's home, computed by the server over ssh. */
  function serverHashes(rels) {
    const r = spawnSync(
      'ssh',
      ['-p', String(sshd.port), '-i', sshd.key, '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
        '-o', 'LogLevel=ERROR', `${REMOTE.name}@127.0.0.1`, 'sha256sum', ...rels],
      { encoding: 'utf8' },
    );
    const out = {};
    for (const line of r.stdout.split('\n')) {
      const m = /^([0-9a-f]{64}) {2}(.*)$/.exec(line);
      if (m) out[m[2]] = m[1];
    }
    return out;
  }
  const sha = (path) => spawnSync('sha256sum', [path], { encoding: 'utf8' }).stdout.slice(0, 64);

  it('compares the local pane\'s folder with the server\'s and uploads the three that differ', async (t) => {
    if (!have) return t.skip('the core has no folder comparison yet');
    const src = join(localHome, 'cmp-src');
    mkdirSync(join(src, 'sub'), { recursive: true });
    const remoteDir = join(HOME, `${prefix}-cmp`);
    mkdirSync(remoteDir);
    giveToLogin(remoteDir);
    made.push(remoteDir);
    const past = new Date(Date.now() - 3600 * 1000);
    const local = (rel, content, when) => {
      writeFileSync(join(src, rel), content);
      if (when) utimesSync(join(src, rel), when, when);
    };
    const remote = (rel, content, when) => {
      serverFile(join(remoteDir, rel), content);
      if (when) utimesSync(join(remoteDir, rel), when, when);
    };
    local('same.txt', 'same\n', past);
    remote('same.txt', 'same\n', past);
    local('changed.txt', 'the new text\n');
    remote('changed.txt', 'old\n', past);
    local('new.txt', 'brand new\n');
    local('sub/deep.txt', 'in a folder the server lacks\n');
    remote('extra.txt', 'only on the server\n');
    const sameIno = statSync(join(remoteDir, 'same.txt')).ino;

    await page.locator('[data-testid="tab"]').first().click();
    await page.locator('[data-testid="fm-filter"]').fill('');
    await page.locator('[data-testid="fm-refresh"]').click();
    await entry(`${prefix}-cmp`).dblclick();
    await waitFor(() => page.locator('[data-testid="fm-path"]').getAttribute('data-path'), (p) => p === remoteDir, 'remote folder open');
    await page.locator('[data-testid="fm-dual"]').click();
    await waitFor(() => page.locator('[data-testid="fm-local-path"]').getAttribute('data-path'), (p) => p === localHome, 'local home listed');
    await page.locator('[data-testid="fm-local-list-entry"][data-name="cmp-src"]').dblclick();
    await waitFor(() => page.locator('[data-testid="fm-local-path"]').getAttribute('data-path'), (p) => p === src, 'local folder open');

    await page.locator('[data-testid="fm-compare-open"]').click();
    const dialog = page.locator('[data-testid="fm-compare"]');
    await dialog.locator('[data-testid="fm-compare-rows"]').waitFor();
    const kinds = await dialog
      .locator('[data-testid="fm-compare-row"]')
      .evaluateAll((els) => els.map((e) => `${e.getAttribute('data-kind')}:${e.getAttribute('data-rel')}`).sort());
    assert.deepEqual(kinds, ['changed:changed.txt', 'new:new.txt', 'new:sub/deep.txt', 'remoteOnly:extra.txt']);
    const button = dialog.locator('[data-testid="fm-compare-upload"]');
    assert.equal(await button.textContent(), 'Залить 3');
    await scriptDialogs(page, [true]);
    await button.click();
    await dialog.waitFor({ state: 'detached' });

    const rels = ['changed.txt', 'new.txt', 'sub/deep.txt'].map((r) => `${prefix}-cmp/${r}`);
    const want = Object.fromEntries(['changed.txt', 'new.txt', 'sub/deep.txt'].map((r) => [`${prefix}-cmp/${r}`, sha(join(src, r))]));
    await waitFor(async () => serverHashes(rels), (h) => JSON.stringify(h) === JSON.stringify(want), 'the three uploaded, equal on the server');
    // What was the same, and what is only on the server, stays as it was.
    assert.equal(statSync(join(remoteDir, 'same.txt')).ino, sameIno);
    assert.equal(readFileSync(join(remoteDir, 'extra.txt'), 'utf8'), 'only on the server\n');
    // The uploads went through the transfer list.
    const done = page.locator('[data-testid="fm-transfer"][data-state="done"]');
    await waitFor(() => done.evaluateAll((els) => els.map((e) => e.getAttribute('data-name')).sort()), (n) => JSON.stringify(n) === '["changed.txt","deep.txt","new.txt"]', 'three transfers done');
    await shot('compare-upload');
    await page.locator('[data-testid="fm-dual"]').click();
  });

  it('a comparison upload the server refuses keeps its dialog open with the refusal', async (t) => {
    if (!have) return t.skip('the core has no folder comparison yet');
    const src = join(localHome, 'cmp-refused');
    mkdirSync(join(src, 'sub'), { recursive: true });
    writeFileSync(join(src, 'sub', 'deep.txt'), 'needs a folder the login cannot make\n');
    const remoteDir = join(HOME, `${prefix}-cmp-ro`);
    mkdirSync(remoteDir);
    giveToLogin(remoteDir);
    made.push(remoteDir);
    chmodSync(remoteDir, 0o555);
    try {
      await page.locator('[data-testid="tab"]').first().click();
      await page.locator('[data-testid="fm-home"]').click();
      await waitFor(() => page.locator('[data-testid="fm-path"]').getAttribute('data-path'), (p) => p === HOME, 'home listed');
      await page.locator('[data-testid="fm-filter"]').fill('');
      await page.locator('[data-testid="fm-refresh"]').click();
      await entry(`${prefix}-cmp-ro`).dblclick();
      await waitFor(() => page.locator('[data-testid="fm-path"]').getAttribute('data-path'), (p) => p === remoteDir, 'remote folder open');
      await page.locator('[data-testid="fm-dual"]').click();
      // The local pane shows the folder it had last: up to the home folder that holds the new one.
      const localPath = () => page.locator('[data-testid="fm-local-path"]').getAttribute('data-path');
      await waitFor(localPath, (p) => !!p, 'local folder listed');
      if ((await localPath()) !== localHome) await page.locator('[data-testid="fm-local-path"] button[title="Вверх"]').click();
      await waitFor(localPath, (p) => p === localHome, 'local home listed');
      await page.locator('[data-testid="fm-local-list-entry"][data-name="cmp-refused"]').dblclick();
      await waitFor(() => page.locator('[data-testid="fm-local-path"]').getAttribute('data-path'), (p) => p === src, 'local folder open');
      await page.locator('[data-testid="fm-compare-open"]').click();
      const dialog = page.locator('[data-testid="fm-compare"]');
      await dialog.locator('[data-testid="fm-compare-rows"]').waitFor();
      await scriptDialogs(page, [true]);
      await dialog.locator('[data-testid="fm-compare-upload"]').click();
      // The folder the upload needs cannot be made: the dialog stays with the server's refusal.
      await waitFor(() => dialog.locator('.fm-error').allTextContents(), (e) => e.some((x) => /^Не удалось создать папку .*sub: .+/.test(x)), 'the refusal shown');
      assert.ok(!existsSync(join(remoteDir, 'sub')));
      await shot('compare-refused');
      await dialog.locator('button', { hasText: 'Закрыть' }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.locator('[data-testid="fm-dual"]').click();
    } finally {
      chmodSync(remoteDir, 0o755);
    }
  });

  it('saves a dragged-out file into Downloads beside the name taken there when the button is up', async (t) => {
    if (!have) return t.skip('the core has no drag-out yet');
    const dir = join(HOME, `${prefix}-drag`);
    mkdirSync(dir);
    giveToLogin(dir);
    made.push(dir);
    serverFile(join(dir, 'report.txt'), 'from the server\n');
    const downloads = join(localHome, 'Downloads');
    mkdirSync(downloads, { recursive: true });
    writeFileSync(join(downloads, 'report.txt'), 'mine\n');

    await page.locator('[data-testid="tab"]').first().click();
    await page.locator('[data-testid="fm-home"]').click();
    await waitFor(() => page.locator('[data-testid="fm-path"]').getAttribute('data-path'), (p) => p === HOME, 'home listed');
    await page.locator('[data-testid="fm-filter"]').fill('');
    await entry(`${prefix}-drag`).dblclick();
    await waitFor(() => page.locator('[data-testid="fm-path"]').getAttribute('data-path'), (p) => p === dir, 'drag folder open');
    const box = await entry('report.txt').boundingBox();
    assert.ok(box, 'entry shown');
    await page.mouse.move(box.x + 20, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + box.height / 2 + 10, { steps: 4 });
    await page.mouse.up();
    const saved = join(downloads, 'report (1).txt');
    await waitFor(async () => existsSync(saved) && readFileSync(saved, 'utf8'), (c) => c === 'from the server\n', 'saved as report (1).txt');
    assert.equal(readFileSync(join(downloads, 'report.txt'), 'utf8'), 'mine\n');
    await shot('drag-out');
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
