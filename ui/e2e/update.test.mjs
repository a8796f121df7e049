// End-to-end: the update flow against the real core behind vornik-devhost, with a
// test update source: `openssl s_server -WWW` on loopback under a test CA serving a
// manifest and packages signed by the real minisign.

import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { DEVHOST, launchChromium, scriptDialogs, startDevhost, stopDevhost, waitFor, withTimeout } from './harness.mjs';

const CURRENT = /project\(vornik VERSION (\d+)\.(\d+)\.(\d+)/.exec(readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8'));
const CURRENT_VERSION = CURRENT ? `${CURRENT[1]}.${CURRENT[2]}.${CURRENT[3]}` : '0.0.0';
const NEWER_VERSION = CURRENT ? `${CURRENT[1]}.${CURRENT[2]}.${Number(CURRENT[3]) + 1}` : '0.0.1';
const NOTES = 'Исправлен перенос строк';

function run(cmd, args, cwd) {
  return execFileSync(cmd, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
}

/** The update host: CA, certificate for localhost, a minisign key, s_server on www/. */
async function startUpdateHost(dir) {
  const www = join(dir, 'www');
  mkdirSync(www);
  const o = (f) => join(dir, f);
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', o('ca.key'), '-out', o('ca.pem'), '-days', '2', '-subj', '/CN=test-ca']);
  run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', o('srv.key'), '-out', o('srv.csr'), '-subj', '/CN=localhost']);
  writeFileSync(o('san.ext'), 'subjectAltName=DNS:localhost\n');
  run('openssl', ['x509', '-req', '-in', o('srv.csr'), '-CA', o('ca.pem'), '-CAkey', o('ca.key'), '-CAcreateserial', '-days', '2', '-extfile', o('san.ext'), '-out', o('srv.pem')]);
  run('minisign', ['-G', '-W', '-f', '-p', o('key.pub'), '-s', o('key.sec')]);
  const child = spawn('openssl', ['s_server', '-WWW', '-accept', '127.0.0.1:0', '-cert', o('srv.pem'), '-key', o('srv.key')], {
    cwd: www,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  const port = await withTimeout(
    new Promise((resolve, reject) => {
      const poll = setInterval(() => {
        const m = /ACCEPT 127\.0\.0\.1:(\d+)/.exec(log);
        if (m) {
          clearInterval(poll);
          resolve(m[1]);
        }
      }, 50);
      child.on('exit', (c) => reject(new Error(`s_server exited with ${c}`)));
    }),
    15000,
    's_server ready',
  );
  return {
    child,
    www,
    dir,
    port,
    requests: () => (log.match(/^FILE:/gm) ?? []).length,
    pubkey: Buffer.from(readFileSync(o('key.pub'))).toString('base64'),
    ca: o('ca.pem'),
    /** Packs the two programs, signs the package as release `version` (the signed trusted comment carries it) and
     * publishes it; `tamper` changes a byte after signing. */
    publish(version, name, { tamper = false } = {}) {
      const src = mkdtempSync(join(dir, 'src-'));
      writeFileSync(join(src, 'vornik'), `new program ${name}`);
      writeFileSync(join(src, 'vornik-rdp'), `new bridge ${name}`);
      const pkg = join(www, name);
      run('tar', ['-czf', pkg, 'vornik', 'vornik-rdp'], src);
      run('minisign', ['-S', '-W', '-s', o('key.sec'), '-m', pkg, '-t', `vornik e2e version:${version}`]);
      const signature = readFileSync(`${pkg}.minisig`).toString('base64');
      rmSync(`${pkg}.minisig`);
      if (tamper) {
        const bytes = readFileSync(pkg);
        bytes[Math.floor(bytes.length / 2)] ^= 1;
        writeFileSync(pkg, bytes);
      }
      const manifest = {
        version,
        notes: NOTES,
        pub_date: '2026-12-01T00:00:00Z',
        platforms: { [`linux-${process.arch === 'x64' ? 'x86_64' : 'aarch64'}`]: { url: `https://localhost:${port}/${name}`, signature } },
      };
      writeFileSync(join(www, 'latest.json'), JSON.stringify(manifest));
    },
  };
}

describe('self-update', { skip: !DEVHOST && 'VORNIK_DEVHOST is not set' }, () => {
  let root;
  let web;
  const opened = [];

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'vornik-e2e-update-'));
    web = await startUpdateHost(root);
  });

  after(async () => {
    for (const o of opened.splice(0)) {
      await o.context?.close().catch(() => {});
      await stopDevhost(o.host);
    }
    web?.child.kill('SIGTERM');
    rmSync(root, { recursive: true, force: true });
  });

  /** A dev host with its own profile and install folder, pointed at the test update source. */
  async function openProgram(name, { settings } = {}) {
    const base = join(root, name);
    const config = join(base, 'config');
    const install = join(base, 'install');
    mkdirSync(config, { recursive: true });
    mkdirSync(install, { recursive: true });
    writeFileSync(join(install, 'vornik'), 'old program');
    writeFileSync(join(install, 'vornik-rdp'), 'old bridge');
    if (settings) writeFileSync(join(config, 'settings.json'), JSON.stringify(settings));
    const source = join(base, 'update-source.json');
    writeFileSync(source, JSON.stringify({ endpoint: `https://localhost:${web.port}/latest.json`, pubkey: web.pubkey, caFile: web.ca, installDir: install }));
    const host = await startDevhost(config, {}, ['--test-update-source', source]);
    // Kept before the browser starts, so a browser that fails to start leaves no dev host
    // running (it would keep the test process alive).
    const program = { host, context: null };
    opened.push(program);
    const { context, page } = await launchChromium(join(base, 'chromium'));
    program.context = context;
    await page.goto(host.url);
    const messages = () => page.evaluate(() => window.api.invoke('devhost_shown_messages'));
    return { host, page, install, messages, context };
  }

  const files = (dir) => readdirSync(dir).sort();

  it('3 s after start the question appears; Yes replaces both programs and asks for the restart', async () => {
    web.publish(NEWER_VERSION, 'good.tar.gz');
    const p = await openProgram('good');
    await scriptDialogs(p.page, [true]);
    const shown = await waitFor(p.messages, (m) => m.length >= 1, 'update question');
    assert.equal(shown[0].title, 'Доступно обновление');
    assert.equal(shown[0].text, `Доступна версия ${NEWER_VERSION} (у вас ${CURRENT_VERSION}).\n\n${NOTES}\n\nСкачать, установить и перезапустить приложение?`);
    await waitFor(() => p.page.evaluate(() => window.api.invoke('devhost_restart_requested')), (r) => r === true, 'restart requested');
    assert.equal(readFileSync(join(p.install, 'vornik'), 'utf8'), 'new program good.tar.gz');
    assert.equal(readFileSync(join(p.install, 'vornik-rdp'), 'utf8'), 'new bridge good.tar.gz');
    assert.deepEqual(files(p.install), ['vornik', 'vornik-rdp']);
  });

  it('a tampered package is refused with the error and the programs stay as they were', async () => {
    web.publish(NEWER_VERSION, 'tampered.tar.gz', { tamper: true });
    const p = await openProgram('tampered');
    await scriptDialogs(p.page, [true]);
    const shown = await waitFor(p.messages, (m) => m.length >= 2, 'install error');
    assert.equal(shown[1].title, 'Обновление');
    assert.match(shown[1].text, /^Ошибка установки обновления: подпись обновления не сходится/);
    assert.equal(readFileSync(join(p.install, 'vornik'), 'utf8'), 'old program');
    assert.equal(readFileSync(join(p.install, 'vornik-rdp'), 'utf8'), 'old bridge');
    assert.deepEqual(files(p.install), ['vornik', 'vornik-rdp']);
    assert.equal(await p.page.evaluate(() => window.api.invoke('devhost_restart_requested')), false);
  });

  it('with offline on no request reaches the update host', async () => {
    web.publish(NEWER_VERSION, 'offline.tar.gz');
    const before = web.requests();
    const p = await openProgram('offline', { settings: { offline: true } });
    // Past the first automatic check's moment, the core refuses on its own too.
    await p.page.waitForTimeout(4500);
    const refused = await p.page.evaluate(() => window.api.updater.check().then(() => 'answered', (e) => e));
    assert.equal(refused, 'Закрытый контур включён - проверка обновлений отключена.');
    assert.deepEqual(await p.messages(), []);
    assert.equal(web.requests(), before);
  });

  it('"Проверить обновления" with an equal version says there is nothing newer', async () => {
    web.publish(CURRENT_VERSION, 'same.tar.gz');
    const p = await openProgram('same');
    await p.page.locator('[data-testid="server-rail"]').waitFor();
    await p.page.keyboard.press('Control+Comma');
    await p.page.locator('[data-testid="settings"]').waitFor();
    await p.page.locator('[data-testid="settings"] button', { hasText: 'Проверить обновления' }).click();
    const shown = await waitFor(p.messages, (m) => m.some((x) => x.text === 'У вас последняя версия Vornik.'), 'up-to-date message');
    assert.ok(shown.every((x) => x.title === 'Обновление'));
  });
});
