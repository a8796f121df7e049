// End to end: the "Утилиты" tab against vornik-devhost, Debian's sshd (for the tools
// run on a server), openssl s_server (for the certificate) and a Node HTTP server.

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as netServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, openSavedServer, shellUser, startDevhost, startSshd, stopDevhost, withTimeout } from './harness.mjs';

const STEP_MS = 20000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();
const REMOTE = shellUser();

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await withTimeout(new Promise((r) => child.once('exit', r)), 5000, 'exit').catch(() => child.kill('SIGKILL'));
}

function freePort() {
  return new Promise((resolve) => {
    const s = netServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function portOpen(port) {
  return new Promise((resolve) => {
    const s = netServer();
    s.once('error', () => resolve(true));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(false)));
  });
}

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : false;

describe('network tools against vornik-devhost, sshd, s_server and an HTTP server', { skip }, () => {
  const dirs = [];
  let sshd;
  let tls;
  let tlsPort;
  let web;
  let webPort;
  let host;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    const a = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const certs = mkdtempSync(join(tmpdir(), 'vornik-e2e-tls-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    dirs.push(a, certs, configDir, profileDir);
    sshd = await startSshd(a);
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '365', '-subj', '/CN=tools.test', '-keyout', join(certs, 'k.pem'), '-out', join(certs, 'c.pem')], { stdio: 'ignore' });
    tlsPort = await freePort();
    tls = spawn('openssl', ['s_server', '-quiet', '-www', '-accept', `127.0.0.1:${tlsPort}`, '-cert', join(certs, 'c.pem'), '-key', join(certs, 'k.pem')], { stdio: 'ignore' });
    const deadline = Date.now() + 10000;
    while (!(await portOpen(tlsPort))) {
      if (Date.now() > deadline) throw new Error('s_server did not start');
      await new Promise((r) => setTimeout(r, 50));
    }
    web = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/plain', 'X-Tools-Test': 'yes' });
      res.end('hello from the test');
    });
    await new Promise((r) => web.listen(0, '127.0.0.1', r));
    webPort = web.address().port;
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
    await stop(tls);
    await new Promise((r) => (web ? web.close(r) : r()));
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-tools-${name}.png`) });
  const tid = (id) => page.locator(`[data-testid="${id}"]`);
  const verdict = () => tid('tools-verdict').textContent();
  async function run(tool, fill) {
    await tid(`tools-pick-${tool}`).click();
    for (const [k, v] of Object.entries(fill)) await tid(`tools-${k}`).fill(v);
    await tid('tools-run').click();
    await tid('tools-result').waitFor();
  }

  it('tests ports here and from the server, requests HTTP, reads a certificate, computes a subnet and copies a hash', async () => {
    // A connected session, so that "с сервера" can be chosen.
    await openSavedServer(page, sshd, 'tools-server', REMOTE.name);

    await page.keyboard.press('Control+Shift+KeyP');
    await tid('palette-input').waitFor();
    await page.keyboard.type('Утилиты');
    await page.keyboard.press('Enter');
    await tid('tools-panel').waitFor();
    // Opened from the connected server's tab: its session is the source already.
    assert.notEqual(await tid('tools-source').inputValue(), '');
    await tid('tools-source').selectOption({ index: 0 });

    await run('port', { portHost: '127.0.0.1', port: String(webPort) });
    assert.equal(await verdict(), `Порт 127.0.0.1:${webPort} открыт`);
    const closed = await freePort();
    await run('port', { portHost: `127.0.0.1:${closed}` });
    assert.equal(await verdict(), `Порт 127.0.0.1:${closed} закрыт или недоступен`);
    assert.match(await tid('tools-result').textContent(), /в соединении отказано - на порту никто не слушает/);
    await shot('port');

    // From the server: its nc answers.
    await tid('tools-source').selectOption({ index: 1 });
    await run('port', { portHost: '127.0.0.1', port: String(webPort) });
    assert.equal(await verdict(), `Порт 127.0.0.1:${webPort} открыт`);
    assert.match(await tid('tools-result').textContent(), /Откудас сервера, через nc/);
    await tid('tools-source').selectOption({ index: 0 });

    await run('http', { url: `http://127.0.0.1:${webPort}/` });
    assert.equal(await verdict(), 'HTTP 200 OK');
    const result = await tid('tools-result').textContent();
    assert.match(result, /Заголовки ответа/);
    assert.match(result, /X-Tools-Testyes/i);
    await shot('http');

    await run('tls', { tlsHost: '127.0.0.1', tlsPort: String(tlsPort) });
    assert.match(await verdict(), /^Действует ещё \d+ (день|дня|дней)$/);
    assert.match(await tid('tools-result').textContent(), /CN=tools\.test/);
    await shot('tls');

    await run('subnet', { subnet: '10.0.0.4/32' });
    assert.match(await tid('tools-result').textContent(), /В сетях \/31 и \/32 отдельных адресов сети и широковещания нет\./);

    await run('hash', { text: 'abc' });
    await tid('tools-copy').first().click();
    await page.locator('[data-testid="tools-copy"]', { hasText: 'Скопировано' }).waitFor();
    const copied = await page.evaluate(() => window.api.clipboard.read());
    assert.equal(copied, 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    await shot('hash');
    assert.deepEqual(pageErrors, []);
  });
});
