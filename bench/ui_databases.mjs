// A PostgreSQL table of 1,000,000 rows × 10 columns through the "Базы данных" tool of
// an SSH tab: headless Chromium against the real dev host, Debian's sshd and
// PostgreSQL 15 on 127.0.0.1. Measures the time from the click on "Выполнить" for
// `SELECT * FROM big` until the page shows the first rows (the console keeps 5000
// rows, stops the statement on the server and sends them over the dev host's
// WebSocket), and the dev host's peak memory growth over it, against `psql -At` with
// FETCH_COUNT=5000 through `ssh -L` to the same server, logged in beforehand like the
// console, from the same statement written to its input to its 5000th row printed:
// a warm-up of each, then 3 interleaved rounds (1 quick). Prints a table, the ratio
// and the machine's load; asserts nothing.
//
//   node bench/ui_databases.mjs build/bin/vornik-devhost
//
// Uses the browser-test harness of ui/ (playwright-core from ui/node_modules).

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

const devhost = process.argv[2] || process.env.VORNIK_DEVHOST;
if (!devhost) {
  console.error('usage: node bench/ui_databases.mjs <path to vornik-devhost>');
  process.exit(2);
}
process.env.VORNIK_DEVHOST = devhost;
const { shellUser, startDevhost, startPostgres, startSshd, stopDevhost, waitFor, withTimeout } = await import('../ui/e2e/harness.mjs');
// Chromium over its own DevTools pipe: Playwright's copy of every WebSocket message would
// weigh on the page's side of the comparison alone (bench/cdp.mjs).
const { launch } = await import('./cdp.mjs');

const { quick, result } = await import('./result.mjs');
const ROWS = 1000000;
const QUERY = 'SELECT * FROM big';
const LIMIT_MS = 600000;
const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

// Kilobytes of a /proc/<pid>/status line.
function statusKb(pid, key) {
  const m = new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

function exited(child) {
  return new Promise((resolve) => (child.exitCode !== null ? resolve(child.exitCode) : child.once('exit', (code) => resolve(code))));
}

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(exited(child), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

async function portOpenSoon(port) {
  const { connect } = await import('node:net');
  for (let i = 0; i < 200; i++) {
    const open = await new Promise((resolve) => {
      const s = connect(port, '127.0.0.1', () => {
        s.destroy();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    if (open) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// psql through ssh -L to the same server, logged in first: the time from the statement
// written to its standard input to its 5000th row on its standard output, and its peak
// RSS then.
async function psqlFirstRows(sshd, user, pgPort, rows) {
  const { createServer } = await import('node:net');
  const local = await new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
  const tunnel = spawn('ssh', ['-N', '-L', `${local}:127.0.0.1:${pgPort}`, '-i', sshd.key, '-p', String(sshd.port), '-o', 'BatchMode=yes',
    '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', `${user}@127.0.0.1`], { stdio: 'ignore' });
  let psql;
  try {
    if (!(await portOpenSoon(local))) throw new Error('ssh -L did not start');
    psql = spawn('psql', ['-X', '-At', '-v', 'FETCH_COUNT=5000', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1', '-p', String(local), '-U', 'app', '-d', 'postgres'],
      { env: { ...process.env, PGPASSWORD: 'app-pw' }, stdio: ['pipe', 'pipe', 'ignore'] });
    // Resolves on the line `wanted` (a text) or the `wanted`-th line (a number) from now on.
    let pending = '';
    let seen = 0;
    let waiter = null;
    psql.stdout.on('data', (chunk) => {
      pending += chunk.toString('utf8');
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        seen += 1;
        if (waiter && (waiter.text === line || waiter.count === seen)) {
          const w = waiter;
          waiter = null;
          w.resolve(performance.now());
        }
      }
    });
    const until = (want) => new Promise((resolve) => {
      seen = 0;
      waiter = typeof want === 'number' ? { count: want, resolve } : { text: want, resolve };
    });
    const ready = until('vornik-ready');
    psql.stdin.write("SELECT 'vornik-ready';\n");
    await withTimeout(ready, 60000, 'psql login');
    const last = until(rows);
    const start = performance.now();
    psql.stdin.write(`${QUERY};\n`);
    const end = await withTimeout(last, LIMIT_MS, 'psql rows');
    return { ms: end - start, peakKb: statusKb(psql.pid, 'VmHWM') };
  } finally {
    await stop(psql);
    await stop(tunnel);
  }
}

const dirs = [];
const made = (prefix) => {
  const d = mkdtempSync(join(tmpdir(), prefix));
  dirs.push(d);
  return d;
};
let sshd;
let pg;
let host;
let browser;
try {
  const remote = shellUser();
  sshd = await startSshd(made('vornik-bench-db-sshd-'));
  pg = await startPostgres();
  pg.psql(
    "CREATE TABLE big AS SELECT g AS c1, g * 7 AS c2, md5(g::text) AS c3, md5((g + 1)::text) AS c4, 'row-' || g AS c5, " +
      '(g % 1000) / 7.0 AS c6, g % 2 = 0 AS c7, now()::text AS c8, g % 97 AS c9, (g * 1.5)::float8 AS c10 ' +
      `FROM generate_series(1, ${ROWS}) g`,
  );
  const bytes = pg.psql('SELECT sum(length(big::text)) FROM big');
  const configDir = made('vornik-bench-db-config-');
  host = await startDevhost(configDir);
  let page;
  ({ browser, page } = await launch(made('vornik-bench-db-chromium-'), { width: 1400, height: 900 }));
  const tid = (id) => `[data-testid="${id}"]`;
  await page.goto(host.url);
  await page.waitFor(tid('workspace'));
  await page.evaluate(
    (cfg) => window.api.servers.save(cfg),
    { name: 'db-bench', host: '127.0.0.1', port: sshd.port, username: remote.name, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
  );
  await page.reload();
  await page.dblclick('[data-testid="rail-server"]', { hasText: 'db-bench' });
  await page.click(tid('hostkey-accept'));
  await page.waitFor('[data-testid="pane"][data-status="connected"]');
  await page.click(tid('rail-tool-databases'));
  await page.waitFor(tid('tool-databases'));
  await page.select(tid('db-kind'), 'postgres');
  await page.fill(tid('db-host'), '127.0.0.1');
  await page.fill(tid('db-port'), String(pg.port));
  await page.fill(tid('db-user'), 'app');
  await page.fill(tid('db-password'), 'app-pw');
  await page.fill(tid('db-database'), 'postgres');
  await page.click(tid('db-connect'));
  await waitFor(() => page.evaluate((s) => document.querySelectorAll(s).length, tid('db-head')), (n) => n > 0, 'connected');
  await page.fill(tid('db-editor'), QUERY);

  // Ours: click to the rows on the page, watched by the page itself: the click makes
  // the run button busy, and the answer's rows come with it free again.
  const clickToRows = () =>
    page.evaluate(
      (limit) =>
        new Promise((resolve, reject) => {
          const button = () => document.querySelector('[data-testid="db-run"]');
          const done = () => !button().disabled && document.querySelector('[data-testid="db-row"]');
          let busy = false;
          const observer = new MutationObserver(() => {
            if (button().disabled) busy = true;
            else if (busy && done()) {
              observer.disconnect();
              resolve(performance.now() - start);
            }
          });
          observer.observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
          const start = performance.now();
          button().click();
          setTimeout(() => {
            observer.disconnect();
            reject(new Error('no rows on the page'));
          }, limit);
        }),
      LIMIT_MS,
    );
  const ROUNDS = quick() ? 1 : 3;
  const pid = host.child.pid;
  // A first round of each warms up: the console's first statement, the page's first table.
  await clickToRows();
  await psqlFirstRows(sshd, remote.name, pg.port, 5000);
  const rssBefore = statusKb(pid, 'VmRSS');
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
  console.log(`load before: ${load()}`);
  const oursRounds = [];
  const theirRounds = [];
  let theirPeakKb = 0;
  for (let round = 0; round < ROUNDS; round++) {
    for (const ours of round % 2 === 0 ? [true, false] : [false, true]) {
      if (ours) {
        oursRounds.push(await clickToRows());
      } else {
        const r = await psqlFirstRows(sshd, remote.name, pg.port, 5000);
        theirRounds.push(r.ms);
        theirPeakKb = Math.max(theirPeakKb, r.peakKb);
      }
    }
  }
  const oursPeakKb = statusKb(pid, 'VmHWM') - rssBefore;
  const footer = await page.text(tid('db-footer'));
  const shown = await page.evaluate((s) => document.querySelectorAll(s).length, tid('db-row'));
  console.log(`load after: ${load()}`);
  const median = (xs) => {
    const v = [...xs].sort((x, y) => x - y);
    return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  };
  const oursMs = median(oursRounds);
  const theirs = { ms: median(theirRounds), peakKb: theirPeakKb };
  console.log(`rounds: ours ${oursRounds.map((x) => x.toFixed(0)).join(', ')} ms; psql ${theirRounds.map((x) => x.toFixed(0)).join(', ')} ms`);
  console.log(`table: ${ROWS.toLocaleString('en')} rows x 10 columns, ${bytes} bytes as row text; footer "${footer}", ${shown} rows on the first page`);
  console.log('| what | time | peak memory growth |');
  console.log('|---|---|---|');
  console.log(`| click to the rows on the page (vornik-devhost), median | ${(oursMs / 1000).toFixed(2)} s | ${(oursPeakKb / 1024).toFixed(1)} MiB (dev host) |`);
  console.log(`| psql -At, FETCH_COUNT=5000, via ssh -L: statement to its 5000th row, median | ${(theirs.ms / 1000).toFixed(2)} s | ${(theirs.peakKb / 1024).toFixed(1)} MiB (peak RSS) |`);
  console.log(`ratio (ours / psql): ${(oursMs / theirs.ms).toFixed(2)}`);
  result({
    key: 'first-rows',
    what: `PostgreSQL ${ROWS.toLocaleString('en')}-row table, click to the first rows on the page vs \`psql -At\` (FETCH_COUNT=5000) to its first 5000 through \`ssh -L\`, both logged in`,
    ours: oursMs,
    reference: theirs.ms,
    unit: 'ms',
    ratios: oursRounds.map((x, i) => x / theirRounds[i]),
    ratio: 'ours / psql',
  });
} finally {
  await browser?.close().catch(() => {});
  await stopDevhost(host);
  await stop(sshd?.child);
  await pg?.stop();
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
}
