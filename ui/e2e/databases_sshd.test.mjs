// End to end: the "Databases" tool of an SSH tab against vornik-devhost, Debian's sshd
// and a real PostgreSQL 15 on 127.0.0.1, reached only through the SSH session.

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, POSTGRES, SSHD, launchChromium, openSavedServer, scriptDialogs, shellUser, startDevhost, startPostgres, startSshd, stopDevhost, waitFor, withTimeout } from './harness.mjs';

const STEP_MS = 20000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();
const REMOTE = shellUser();

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : !existsSync(POSTGRES) ? 'no PostgreSQL' : false;

describe('database console against vornik-devhost, sshd and PostgreSQL', { skip }, () => {
  const dirs = [];
  let sshd;
  let pg;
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
    pg = await startPostgres();
    pg.psql('CREATE TABLE t450 AS SELECT g AS n, md5(g::text) AS h FROM generate_series(1, 450) g; CREATE TABLE t3 AS SELECT g AS n FROM generate_series(1, 3) g');
    host = await startDevhost(configDir);
    host.child.stderr.on('data', (d) => process.env.VORNIK_E2E_DEBUG && process.stderr.write(d));
    host.child.on('exit', (code, sig) => process.env.VORNIK_E2E_DEBUG && process.stderr.write(`devhost exit ${code} ${sig}\n`));
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1400, height: 900 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    await stop(sshd?.child);
    await pg?.stop();
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-db-${name}.png`) });
  const tid = (id) => page.locator(`[data-testid="${id}"]`);
  const text = (id) => tid(id).textContent();
  const footer = () => text('db-footer');

  async function runQuery(sql) {
    await tid('db-editor').fill(sql);
    await tid('db-run').click();
  }

  it('connects, pages, asks before a DELETE without WHERE, stops a query, keeps the result and notices the close', async () => {
    await openSavedServer(page, sshd, 'db-server', REMOTE.name);

    // Connect.
    await tid('rail-tool-databases').click();
    await tid('tool-databases').waitFor();
    await tid('db-kind').selectOption('postgres');
    await tid('db-host').fill('127.0.0.1');
    await tid('db-port').fill(String(pg.port));
    await tid('db-user').fill('app');
    await tid('db-password').fill('app-pw');
    await tid('db-database').fill('postgres');
    await tid('db-connect').click();
    await waitFor(
      async () => ((await tid('db-head').count()) ? text('db-head') : `error: ${(await tid('db-error').count()) ? await text('db-error') : ''}`),
      (t) => t === `PostgreSQL · 127.0.0.1:${pg.port}`,
      'connected head',
    );

    // 450 rows in pages of 200, 200 and 50 with the footer's word form.
    await runQuery('SELECT n, h FROM t450 ORDER BY n');
    await waitFor(footer, (f) => /^450 строк · \d+ мс$/.test(f ?? ''), 'footer of 450 rows');
    const pages = [];
    for (let i = 0; i < 3; i++) {
      pages.push([await tid('db-row').count(), await text('db-page')]);
      if (i < 2) await tid('db-next').click();
    }
    assert.deepEqual(pages, [[200, '1–200 из 450'], [200, '201–400 из 450'], [50, '401–450 из 450']]);
    await shot('paged');

    // DELETE without WHERE runs only after the confirmation.
    await scriptDialogs(page, [false]);
    await runQuery('DELETE FROM t3');
    await waitFor(() => tid('db-run').textContent(), (t) => t === 'Выполнить (Ctrl+Enter)', 'not running');
    assert.equal(pg.psql('SELECT count(*) FROM t3'), '3', 'refused: nothing deleted');
    await scriptDialogs(page, [true]);
    await tid('db-run').click();
    await waitFor(footer, (f) => /^изменено 3 строки · \d+ мс$/.test(f ?? ''), 'deleted after yes');
    assert.equal(pg.psql('SELECT count(*) FROM t3'), '0');

    // "Остановить" on pg_sleep: the statement stops and the console still answers.
    await runQuery('SELECT pg_sleep(60)');
    await tid('db-stop').waitFor();
    await waitFor(async () => pg.psql("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)'"), (n) => n === '1', 'sleep running');
    await tid('db-stop').click();
    await waitFor(() => tid('db-error').count().then((n) => (n ? text('db-error') : '')), (t) => t === 'Запрос остановлен', 'stopped text');
    await runQuery('SELECT 1 AS one');
    await waitFor(footer, (f) => /^1 строка · \d+ мс$/.test(f ?? ''), 'console answers after the stop');

    // Another tool and back keeps the console, the text and the result.
    await tid('rail-tool-overview').click();
    await waitFor(() => tid('tool-databases').count(), (n) => n === 0, 'another tool shown');
    await tid('rail-tool-databases').click();
    await tid('db-footer').waitFor();
    assert.match(await footer(), /^1 строка · \d+ мс$/);
    assert.equal(await tid('db-editor').inputValue(), 'SELECT 1 AS one');

    // After db_close the next query reports the closed console and the form returns.
    const id = await tid('db-head').getAttribute('data-console');
    await page.evaluate((i) => window.api.db.close(i), id);
    await tid('db-run').click();
    await waitFor(() => tid('db-error').count().then((n) => (n ? text('db-error') : '')), (t) => t === 'Соединение с базой закрылось вместе с сессией - подключитесь заново', 'closed text');
    await tid('db-connect').waitFor();
    await shot('closed');
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
