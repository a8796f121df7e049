// Shared pieces of the browser tests: the dev host started on loopback with a
// profile of its own, Debian's Chromium, and a bound on every wait.

import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import net from 'node:net';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const DEVHOST = process.env.VORNIK_DEVHOST;
export const CHROMIUM = process.env.VORNIK_CHROMIUM || '/usr/bin/chromium';
export const STEP_MS = 15000;

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function withTimeout(promise, ms, what) {
  let timer;
  const t = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, t]).finally(() => clearTimeout(timer));
}

/** Starts the dev host on a profile and waits for its ready line; `env` is laid over the test's environment, `args` follow the port. */
export async function startDevhost(configDir, env = {}, args = []) {
  const child = spawn(DEVHOST, ['--port', '0', ...args], {
    env: { ...process.env, ...env, VORNIK_CONFIG_DIR: configDir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const ready = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^VORNIK_DEVHOST (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64}))$/m.exec(out);
      if (m) resolve({ url: m[1], port: Number(m[2]), token: m[3] });
    });
    child.on('exit', (code) => reject(new Error(`vornik-devhost exited with ${code}: ${stderr}`)));
    child.on('error', reject);
  });
  const info = await withTimeout(ready, STEP_MS, 'vornik-devhost ready line');
  return { child, ...info };
}

export async function stopDevhost(host) {
  if (!host?.child || host.child.exitCode !== null) return;
  const gone = new Promise((r) => host.child.once('exit', r));
  host.child.kill('SIGTERM');
  await withTimeout(gone, 5000, 'devhost exit').catch(() => host.child.kill('SIGKILL'));
}

/** Debian's Chromium on a profile of its own; `viewport`, the page's wait bound and more command-line flags may be set. */
export async function launchChromium(profileDir, { viewport, stepMs = STEP_MS, extraArgs = [] } = {}) {
  // Starting the browser is not what a test checks, and on a busy two-core machine it
  // alone can take longer than a page step: it gets a bound of its own.
  const launchMs = Math.max(stepMs, 60000);
  const context = await withTimeout(
    chromium.launchPersistentContext(profileDir, { executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...extraArgs], timeout: launchMs, ...(viewport ? { viewport } : {}) }),
    launchMs * 2,
    'chromium start',
  );
  await context.addInitScript(PANE_TEXT_SCRIPT);
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(stepMs);
  return { context, page };
}

/**
 * Defines `window.__paneText(scope, i)` in every page: the text of the i-th terminal
 * under `scope` (a selector), read from its buffer, its rows one after another without
 * a separator, as the DOM renderer's rows read. The WebGL renderer draws into a canvas,
 * where nothing can be read, so tests read the buffer whichever renderer draws.
 */
export const PANE_TEXT_SCRIPT = `window.__paneText = (scope, i = 0) => {
  const term = document.querySelectorAll(scope + ' .xterm-host')[i]?.vornikTerminal;
  if (!term) return '';
  const b = term.buffer.active;
  let out = '';
  for (let y = 0; y < b.length; y++) out += b.getLine(y)?.translateToString(true) ?? '';
  return out;
};`;

/** The text of the i-th pane's terminal under `scope`, whichever renderer draws it. */
export function paneText(page, i = 0, scope = '[data-testid="pane"]') {
  return page.evaluate(([s, n]) => window.__paneText(s, n), [scope, i]);
}

/** Queues answers for the next dialogs of the dev host (a path, a list, null, or a boolean for a question). */
export function scriptDialogs(page, answers) {
  return page.evaluate((a) => window.api.bridge.transport.scriptDialogs(a), answers);
}

/** Polls a page-side value until `ok` holds for it, at most STEP_MS (or `ms`). */
export async function waitFor(fn, ok, what, ms = STEP_MS) {
  const start = Date.now();
  let last;
  while (Date.now() - start < ms) {
    last = await fn();
    if (ok(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: last value ${JSON.stringify(last)} after ${Date.now() - start} ms`);
}

/**
 * Polls like waitFor, for work that moves (a large transfer): it fails only once
 * `progress(value)` has stood still for `stallMs`, so a loaded machine's slow transfer
 * passes while a stuck one still fails, with the figure it stopped at.
 */
export async function waitForProgress(fn, ok, progress, what, stallMs = STEP_MS) {
  const start = Date.now();
  let last;
  let mark;
  let since = start;
  for (;;) {
    last = await fn();
    if (ok(last)) return last;
    const p = progress(last);
    if (p !== mark) {
      mark = p;
      since = Date.now();
    } else if (Date.now() - since >= stallMs) {
      throw new Error(`${what}: no progress for ${Date.now() - since} ms, last value ${JSON.stringify(last)} after ${Date.now() - start} ms`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Whether the core behind the dev host has a command (an unknown one answers "Command … not found"). */
export async function hasCommand(page, cmd, args = {}) {
  return page.evaluate(
    async ([c, a]) => {
      try {
        await window.api.invoke(c, a);
        return true;
      } catch (e) {
        return !(typeof e === 'string' && /^Command \S+ not found$/.test(e));
      }
    },
    [cmd, args],
  );
}

/** The built page (ui/dist), for tests that answer its WebSocket themselves. */
export const DIST = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2' };

/** Serves ui/dist on a loopback port; every unknown path gets the page. */
export function serveDist() {
  const server = http.createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || path === '/') file = join(DIST, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

export const SSHD = '/usr/sbin/sshd';

/** A loopback port free at this moment: a fixed one may be any connection's own end. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

const portOpen = (port) =>
  new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });

/**
 * Debian's sshd on 127.0.0.1 with its own host and client keys in `dir`. `sftp` is the
 * command of the "sftp" subsystem: "internal-sftp" (the default), a program's command
 * line, or "" for a server without SFTP; `extra` lines end the config (Match blocks).
 */
export async function startSshd(dir, { sftp = 'internal-sftp', extra = [] } = {}) {
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'host_ed25519')]);
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'vornik-e2e', '-f', join(dir, 'id_ed25519')]);
  writeFileSync(join(dir, 'authorized_keys'), readFileSync(join(dir, 'id_ed25519.pub')));
  // sshd reads the key file as the user logging in, who may be another account.
  chmodSync(dir, 0o755);
  chmodSync(join(dir, 'authorized_keys'), 0o644);
  const port = await freePort();
  writeFileSync(
    join(dir, 'sshd_config'),
    [
      `Port ${port}`,
      'ListenAddress 127.0.0.1',
      `HostKey ${join(dir, 'host_ed25519')}`,
      `PidFile ${join(dir, 'sshd.pid')}`,
      `AuthorizedKeysFile ${join(dir, 'authorized_keys')}`,
      'UsePAM no',
      'StrictModes no',
      'PasswordAuthentication no',
      'KbdInteractiveAuthentication no',
      'PubkeyAuthentication yes',
      'PermitRootLogin yes',
      'LogLevel ERROR',
      ...(sftp ? [`Subsystem sftp ${sftp}`] : []),
      ...extra,
      '',
    ].join('\n'),
  );
  try {
    mkdirSync('/run/sshd', { recursive: true });
  } catch {
    // Only root can make it; sshd says so itself if it needs it.
  }
  const child = spawn(SSHD, ['-D', '-e', '-f', join(dir, 'sshd_config')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const deadline = Date.now() + 10000;
  while (!(await portOpen(port))) {
    if (Date.now() > deadline) throw new Error(`sshd on ${port} did not start: ${err}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return { child, port, key: join(dir, 'id_ed25519') };
}

/**
 * An account whose login shell is /bin/sh: sshd starts every command (and the SFTP
 * subsystem) through it, and root's dotfiles here cost seconds per command. Root creates
 * it once; anyone else logs in as themselves. Answers {name, home}.
 */
export function shellUser() {
  const self = spawnSync('id', ['-un'], { encoding: 'utf8' }).stdout.trim();
  if (self !== 'root') return { name: self, home: process.env.HOME };
  // Made under the lock every test sharing the account takes (the script says why).
  const made = spawnSync('sh', [join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'harness', 'test_user.sh')],
    { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`the test account was not made: ${made.stderr}`);
  return { name: 'vornikpw', home: made.stdout.trim() };
}

/**
 * Saves a key login to `sshd` as the profile `name`, opens it from the rail, trusts its
 * host key and waits for the connected pane.
 */
export async function openSavedServer(page, sshd, name, user) {
  const saved = await page.evaluate(
    (cfg) => window.api.servers.save(cfg),
    { name, host: '127.0.0.1', port: sshd.port, username: user, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
  );
  if (!saved) throw new Error(`the profile ${name} was not saved`);
  await page.reload();
  await page.locator('[data-testid="rail-server"]', { hasText: name }).dblclick();
  await page.locator('[data-testid="hostkey-dialog"]').waitFor();
  await page.locator('[data-testid="hostkey-accept"]').click();
  await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
}

const PG_BIN = '/usr/lib/postgresql/15/bin';
export const POSTGRES = `${PG_BIN}/postgres`;

/** argv run as `user` when we are root (setpriv execs, so the pid is the server's). */
function asUser(user, argv) {
  const self = spawnSync('id', ['-u'], { encoding: 'utf8' }).stdout.trim();
  if (self !== '0') return argv;
  return ['setpriv', `--reuid=${user}`, `--regid=${user}`, '--init-groups', '--', ...argv];
}

/**
 * PostgreSQL 15 on 127.0.0.1 in a fresh folder (run as `postgres` when we are root):
 * scram logins, the role "app" with the password "app-pw". Answers {child, port,
 * psql(sql), stop()}; stop ends it by pid with a fast shutdown.
 */
export async function startPostgres() {
  const dir = mkdtempSync(join(tmpdir(), 'vornik-e2e-pg-'));
  const root = spawnSync('id', ['-u'], { encoding: 'utf8' }).stdout.trim() === '0';
  if (root) execFileSync('chown', ['postgres:postgres', dir]);
  writeFileSync(join(dir, 'pw'), 'vornik-pg-su\n');
  if (root) execFileSync('chown', ['postgres:postgres', join(dir, 'pw')]);
  const [cmd, ...args] = asUser('postgres', [`${PG_BIN}/initdb`, '-D', join(dir, 'data'), '-A', 'scram-sha-256', '-U', 'postgres', `--pwfile=${join(dir, 'pw')}`, '--no-sync', '-E', 'UTF8', '--locale=C']);
  execFileSync(cmd, args, { stdio: 'ignore' });
  writeFileSync(join(dir, 'data', 'pg_hba.conf'), 'local all postgres trust\nhost all all 127.0.0.1/32 scram-sha-256\n');
  if (root) execFileSync('chown', ['postgres:postgres', join(dir, 'data', 'pg_hba.conf')]);
  const port = await freePort();
  const [pcmd, ...pargs] = asUser('postgres', [POSTGRES, '-D', join(dir, 'data'), '-p', String(port), '-k', dir, '-c', 'listen_addresses=127.0.0.1', '-c', 'fsync=off']);
  const child = spawn(pcmd, pargs, { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const psql = (sql) => {
    const [c, ...a] = asUser('postgres', [`${PG_BIN}/psql`, '-X', '-q', '-At', '-h', dir, '-p', String(port), '-U', 'postgres', '-d', 'postgres', '-c', sql]);
    const r = spawnSync(c, a, { encoding: 'utf8' });
    return (r.stdout ?? '').trim();
  };
  const deadline = Date.now() + 20000;
  while (!(await portOpen(port)) || psql('SELECT 1') !== '1') {
    if (Date.now() > deadline) throw new Error(`postgres on ${port} did not start: ${err}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  psql("CREATE ROLE app LOGIN PASSWORD 'app-pw' SUPERUSER");
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill('SIGINT');
      await withTimeout(new Promise((r) => child.once('exit', r)), 10000, 'postgres exit').catch(() => child.kill('SIGKILL'));
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return { child, port, psql, stop };
}

export const DOCKERD = '/usr/sbin/dockerd';
export const DOCKER_CLI = '/usr/bin/docker';

/** Debian's static busybox, or null (the dynamic one cannot run in an empty root). */
export function staticBusybox() {
  for (const p of ['/bin/busybox', '/usr/bin/busybox']) {
    if (!existsSync(p)) continue;
    if (!/dynamically linked/.test(spawnSync('file', ['-L', p], { encoding: 'utf8' }).stdout)) return p;
  }
  return null;
}

/**
 * A private Docker engine in `dir` (root only): its own data and exec roots and socket,
 * no iptables, no bridge. Answers {child, host, config, docker(args)}; `config` is a
 * DOCKER_CONFIG folder of its own.
 */
export async function startDockerd(dir) {
  chmodSync(dir, 0o755);
  const config = join(dir, 'config');
  mkdirSync(join(config, 'cli-plugins'), { recursive: true });
  chmodSync(config, 0o755);
  chmodSync(join(config, 'cli-plugins'), 0o755);
  writeFileSync(join(dir, 'daemon.json'), '{}\n');
  const host = `unix://${join(dir, 'docker.sock')}`;
  const child = spawn(
    DOCKERD,
    ['--data-root', join(dir, 'data'), '--exec-root', join(dir, 'exec'), '-H', host, '--pidfile', join(dir, 'dockerd.pid'),
     '--iptables=false', '--ip-masq=false', '--bridge=none', '--storage-driver=overlay2', '--shutdown-timeout=2',
     '--log-level=error', '--config-file', join(dir, 'daemon.json')],
    { stdio: 'ignore' },
  );
  const docker = (args, input) => {
    const r = spawnSync(DOCKER_CLI, ['-H', host, ...args], { encoding: 'utf8', input, env: { ...process.env, DOCKER_CONFIG: config } });
    if (r.status !== 0) throw new Error(`docker ${args.join(' ')}: ${r.stderr}`);
    return r.stdout.trim();
  };
  const deadline = Date.now() + 30000;
  for (;;) {
    const r = spawnSync(DOCKER_CLI, ['-H', host, 'version', '--format', '{{.Server.Version}}'], { encoding: 'utf8' });
    if (r.status === 0) break;
    if (Date.now() > deadline || child.exitCode !== null) throw new Error('dockerd did not answer');
    await new Promise((res) => setTimeout(res, 100));
  }
  chmodSync(join(dir, 'docker.sock'), 0o666);
  return { child, dir, host, config, docker };
}

/** Stops the engine and unmounts what it left under its folder. */
export async function stopDockerd(engine) {
  if (!engine?.child) return;
  if (engine.child.exitCode === null) {
    const gone = new Promise((r) => engine.child.once('exit', r));
    engine.child.kill('SIGTERM');
    await withTimeout(gone, 30000, 'dockerd exit').catch(() => engine.child.kill('SIGKILL'));
  }
  const mounts = readFileSync('/proc/self/mountinfo', 'utf8')
    .split('\n')
    .map((l) => l.split(' ')[4])
    .filter((m) => m && m.startsWith(engine.dir + '/'))
    .sort((a, b) => b.length - a.length);
  for (const m of mounts) spawnSync('umount', ['-l', m]);
}

/** Imports a busybox root as `tag` (about 2 MB). */
export function importBusybox(engine, tag) {
  const root = join(engine.dir, 'bbroot');
  for (const d of ['bin', 'etc', 'tmp', 'proc', 'sys', 'dev']) mkdirSync(join(root, d), { recursive: true });
  chmodSync(join(root, 'tmp'), 0o1777);
  const bb = staticBusybox();
  execFileSync('cp', [bb, join(root, 'bin', 'busybox')]);
  for (const name of execFileSync(bb, ['--list'], { encoding: 'utf8' }).split('\n')) {
    if (name && name !== 'busybox') spawnSync('ln', ['-sf', 'busybox', join(root, 'bin', name)]);
  }
  writeFileSync(join(root, 'etc', 'passwd'), 'root:x:0:0:root:/root:/bin/sh\n');
  execFileSync('tar', ['-C', root, '-cf', join(engine.dir, 'bb.tar'), '.']);
  engine.docker(['import', '--change', 'CMD ["sh"]', '--change', 'ENV PATH=/bin', join(engine.dir, 'bb.tar'), tag]);
  return tag;
}

/** The Compose v2 plugin stand-in of the native tests, written into the engine's config folder. */
export function installComposePlugin(engine) {
  const src = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'harness', 'compose_plugin.cpp'), 'utf8');
  const m = /R"PY\(\n([\s\S]*?)\)PY"/.exec(src);
  const path = join(engine.config, 'cli-plugins', 'docker-compose');
  writeFileSync(path, m[1]);
  chmodSync(path, 0o755);
}
