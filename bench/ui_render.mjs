// Rendering benchmark of a terminal pane: 40 MB of output through one pane in
// headless Chromium. The stand-in native side (ui/e2e/fake_native.mjs) sends
// the output as the native pipe does, in batches of 48 KiB; the page writes
// it to xterm paced by xterm's write callback. Reports the delivery time of
// the output, the time until its last line is on screen, and the longest
// frame meanwhile. Run after `npm run build` in ui/:
//   node bench/ui_render.mjs
// Nothing here asserts a speed.

import http from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', 'ui');
const require = createRequire(join(root, 'package.json'));
const { chromium } = require('playwright-core');
const { fakeNative } = await import(join(root, 'e2e', 'fake_native.mjs'));

const DIST = join(root, 'dist');
const TOTAL = 40 * 1024 * 1024;
const BATCH = 48 * 1024;
const MARKER = 'VORNIK-BENCH-END';

const server = http.createServer((req, res) => {
  const p = new URL(req.url, 'http://x').pathname;
  let f = join(DIST, p);
  if (p === '/' || !existsSync(f)) f = join(DIST, 'index.html');
  res.writeHead(200, { 'content-type': { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html' }[extname(f)] ?? 'application/octet-stream' });
  res.end(readFileSync(f));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

const browser = await chromium.launch({ executablePath: process.env.VORNIK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
let native;
await page.routeWebSocket(/\/ws/, (ws) => (native = fakeNative(ws, {})));
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.locator('[data-testid="tool-new-local"]').click();
await page.locator('[data-testid="pane"][data-status="connected"]').waitFor({ timeout: 15000 });

// One line of 99 characters plus CR LF, numbered so no two batches are alike.
const line = (n) => `${String(n).padStart(8, '0')} ${'x'.repeat(90)}\r\n`;
let text = '';
for (let n = 0; text.length < BATCH; n++) text += line(n);

await page.evaluate((marker) => {
  const w = window;
  w.__bench = { first: 0, last: 0, shown: 0, longest: 0, long: [] };
  w.api.listen('session-data', (p) => {
    const t = performance.now();
    if (!w.__bench.first) w.__bench.first = t;
    w.__bench.last = t;
  });
  let prev = performance.now();
  const frame = () => {
    const t = performance.now();
    w.__bench.longest = Math.max(w.__bench.longest, t - prev);
    if (t - prev > 100) w.__bench.long.push([Math.round(t - (w.__bench.first || t)), Math.round(t - prev)]);
    prev = t;
    const rows = document.querySelector('[data-testid="pane"] .xterm-rows');
    if (rows && rows.textContent.includes(marker)) {
      w.__bench.shown = t;
      return;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}, MARKER);

const started = Date.now();
for (let sent = 0; sent < TOTAL; sent += text.length) native.emit('session-data', { id: 'sess-1', data: text });
native.emit('session-data', { id: 'sess-1', data: `${MARKER}\r\n` });
const sentMs = Date.now() - started;

await page.waitForFunction(() => window.__bench.shown > 0, null, { timeout: 600000, polling: 500 });
const r = await page.evaluate(() => window.__bench);
console.log(
  JSON.stringify({
    megabytes: TOTAL / 1048576,
    emitMs: sentMs,
    deliveryMs: Math.round(r.last - r.first),
    onScreenMs: Math.round(r.shown - r.first),
    longestFrameMs: Math.round(r.longest),
    framesOver100ms: r.long.length,
    ...(process.env.BENCH_VERBOSE ? { long: r.long } : {}),
  }),
);
await browser.close();
server.close();
