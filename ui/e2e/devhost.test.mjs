// End-to-end: Debian's Chromium, driven by playwright-core, against the real
// core behind vornik-devhost. Every wait is bounded; the dev host and the
// browser are stopped whatever happens.

import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { DEVHOST, STEP_MS, launchChromium, startDevhost, stopDevhost, withTimeout } from './harness.mjs';

function httpStatus(url, headers = {}) {
  return withTimeout(
    new Promise((resolve, reject) => {
      const req = http.get(url, { headers }, (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on('upgrade', (res, socket) => {
        socket.destroy();
        resolve(101);
      });
      req.on('error', reject);
    }),
    STEP_MS,
    `GET ${url}`,
  );
}

describe('interface against vornik-devhost', { skip: !DEVHOST && 'VORNIK_DEVHOST is not set' }, () => {
  let configDir;
  let profileDir;
  let host;
  let context;
  let page;
  const consoleErrors = [];

  before(async () => {
    configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir));
    page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
    page.on('pageerror', (e) => consoleErrors.push(String(e)));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    for (const d of [configDir, profileDir]) if (d) rmSync(d, { recursive: true, force: true });
  });

  it('loads the page: the main frame with its title and drag region', async () => {
    await page.goto(host.url);
    assert.equal(await page.title(), 'Vornik');
    await page.locator('[data-testid="drag-region"]').waitFor();
    assert.equal(await page.locator('.titlebar-title').textContent(), 'Vornik');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('frameless')), true);
    assert.equal(await page.evaluate(() => window.api.label), 'main');
    await page.screenshot({ path: join(process.env.VORNIK_E2E_OUT || tmpdir(), 'vornik-devhost-main.png') });
  });

  it('app_paths answers with the configuration directory and its logs folder', async () => {
    const paths = await page.evaluate(() => window.api.app.paths());
    assert.equal(paths.config, configDir);
    assert.equal(paths.logs, join(configDir, 'logs'));
    await page.locator('[data-testid="path-config"]').waitFor();
    assert.equal(await page.locator('[data-testid="path-config"]').textContent(), configDir);
  });

  it('an event emitted by the core reaches the page with its payload', async () => {
    const got = await page.evaluate(
      (ms) =>
        new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error('no event')), ms);
          const off = window.api.listen('e2e-probe', (payload) => {
            clearTimeout(timer);
            off();
            resolve(payload);
          });
          window.api.invoke('devhost_emit_test', { event: 'e2e-probe', payload: { n: 7, text: 'привет' } }).catch(reject);
        }),
      STEP_MS,
    );
    assert.deepEqual(got, { n: 7, text: 'привет' });
  });

  it('a frame channel delivers every frame in the order sent', async () => {
    const count = 500;
    const indexes = await page.evaluate(
      ({ count, ms }) =>
        new Promise((resolve, reject) => {
          const seen = [];
          const timer = setTimeout(() => reject(new Error(`only ${seen.length} frames`)), ms);
          const ch = window.api.channel((bytes) => {
            seen.push(new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, false));
            if (seen.length === count) {
              clearTimeout(timer);
              resolve(seen);
            }
          });
          window.api.invoke('devhost_frames_test', { onFrame: ch, count }).catch(reject);
        }),
      { count, ms: STEP_MS },
    );
    assert.deepEqual(indexes, Array.from({ length: count }, (_, i) => i));
  });

  it('a failing command rejects with its error text', async () => {
    const text = await page.evaluate(() => window.api.invoke('no_such_command').then(() => 'resolved', (e) => e));
    assert.equal(text, 'Command no_such_command not found');
  });

  it('refuses a bad or missing token, for pages, files and the WebSocket', async () => {
    const base = `http://127.0.0.1:${host.port}`;
    const bad = '0'.repeat(64);
    assert.equal(await httpStatus(`${base}/?token=${bad}`), 403);
    assert.equal(await httpStatus(`${base}/index.html`), 403);
    assert.equal(await httpStatus(`${base}/`, { Cookie: `vornik_token=${bad}` }), 403);
    const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
    assert.equal(await httpStatus(`${base}/ws?token=${bad}`, upgrade), 403);
    assert.equal(await httpStatus(`${base}/ws`, upgrade), 403);
    // The right token still opens the socket, so the refusals above are about the token.
    assert.equal(await httpStatus(`${base}/ws?token=${host.token}`, upgrade), 101);
  });

  it('left no error on the page console', () => {
    assert.deepEqual(consoleErrors, []);
  });
});
