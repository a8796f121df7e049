// End to end: a MongoDB console of the "Databases" tool against vornik-devhost, Debian's
// sshd and the scripted OP_MSG peer on 127.0.0.1, reached only through the SSH session.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, openSavedServer, scriptDialogs, shellUser, startDevhost, startSshd, stopDevhost, waitFor, withTimeout } from './harness.mjs';

const STEP_MS = 20000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();
const REMOTE = shellUser();
const PEER = process.env.VORNIK_MONGO_PEER || (DEVHOST ? join(dirname(DEVHOST), '..', 'tests', 'vornik_mongo_peer') : '');

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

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
    child.on('exit', (code) => reject(new Error(`vornik_mongo_peer exited with ${code}: ${err}`)));
  });
  return withTimeout(ready, 20000, 'MongoDB peer ready').then((info) => ({ child, ...info }));
}

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : !PEER || !existsSync(PEER) ? 'vornik_mongo_peer is not built' : false;

describe('MongoDB console against vornik-devhost, sshd and the scripted peer', { skip }, () => {
  const dirs = [];
  let sshd;
  let peer;
  let host;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    const a = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    dirs.push(a, configDir, profileDir);
    sshd = await startSshd(a);
    peer = await startPeer();
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1400, height: 900 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    await stop(sshd?.child);
    await stop(peer?.child);
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-mongo-${name}.png`) });
  const tid = (id) => page.locator(`[data-testid="${id}"]`);
  const text = (id) => tid(id).textContent();
  const footer = () => text('db-footer');
  const rows = () => tid('db-row').allTextContents();

  async function runQuery(q) {
    await tid('db-editor').fill(q);
    await tid('db-run').click();
  }

  it('logs in with SCRAM-SHA-256, lists collections, finds with shell cells and asks before an empty-filter delete', async () => {
    await openSavedServer(page, sshd, 'mongo-server', REMOTE.name);

    await tid('rail-tool-databases').click();
    await tid('tool-databases').waitFor();
    await tid('db-kind').selectOption('mongo');
    await tid('db-host').fill('127.0.0.1');
    await tid('db-port').fill(String(peer.port));
    await tid('db-user').fill(peer.user);
    await tid('db-password').fill(peer.password);
    await tid('db-connect').click();
    await waitFor(
      async () => ((await tid('db-head').count()) ? text('db-head') : `error: ${(await tid('db-error').count()) ? await text('db-error') : ''}`),
      (t) => t === `MongoDB · 127.0.0.1:${peer.port}`,
      'connected head',
    );

    await page.locator('.db-quick button', { hasText: 'Коллекции' }).click();
    await waitFor(rows, (r) => r.some((t) => t.includes('users')) && r.some((t) => t.includes('orders')), 'collections listed');

    await runQuery('db.users.find({ age: { $gt: 30 } }).sort({ name: 1 })');
    // The collection listing before also had two rows: wait for the documents themselves.
    await waitFor(rows, (r) => r.length === 2 && r.every((t) => t.includes('ObjectId(')), 'two documents');
    await waitFor(footer, (f) => /^2 строки · \d+ мс$/.test(f ?? ''), 'two documents counted');
    const found = await rows();
    assert.ok(found[0].includes("ObjectId('65a01b2c0000000000000001')") && found[0].includes('Анна') && found[0].includes('2025-09-13T10:20:30Z'), found[0]);
    assert.ok(found[1].includes("ObjectId('65a01b2c0000000000000003')") && found[1].includes('Вера') && found[1].includes('2020-09-13T12:26:40.5Z'), found[1]);
    await shot('found');

    // The empty filter is asked about first; a "no" leaves every document in place.
    await scriptDialogs(page, [false]);
    await runQuery('db.users.deleteMany({})');
    await waitFor(() => tid('db-run').textContent(), (t) => t === 'Выполнить (Ctrl+Enter)', 'not running');
    await runQuery('db.users.countDocuments()');
    await waitFor(async () => [await text('tool-databases'), await rows()], ([t, r]) => t.includes('количество') && r.length === 1 && r[0].includes('3'), 'still three');
    await scriptDialogs(page, [true]);
    await runQuery('db.users.deleteMany({})');
    await waitFor(async () => [await text('tool-databases'), await rows()], ([t, r]) => t.includes('удалено') && r.length === 1 && r[0].includes('3'), 'deleted three');
    await runQuery('db.users.countDocuments()');
    await waitFor(async () => [await text('tool-databases'), await rows()], ([t, r]) => t.includes('количество') && r.length === 1 && r[0].includes('0'), 'none left');
    await shot('deleted');
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
