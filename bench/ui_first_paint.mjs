// First paint of a window: the built page split into chunks (the frame first,
// the terminal's views loading at once after it) against the same page built as
// one chunk, both built here into temp folders and loaded alternately in
// headless Chromium with the CPU slowed 4× (a loaded machine), each run on a
// fresh profile. The native side is the stand-in of the browser tests.
//
//   node bench/ui_first_paint.mjs [runs]
//
// Per build: the first paint (the window's frame), the first contentful paint
// and the work area in the page, all from the navigation's start; the bytes of
// script. Prints one JSON line with the medians, split ÷ one chunk for each
// figure, and the machine's load. Nothing here asserts a speed.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = join(dirname(fileURLToPath(import.meta.url)), '..', 'ui');
const { quick, result } = await import('./result.mjs');
const RUNS = Number(process.argv[2] || (quick() ? 2 : 5));
const { launchChromium } = await import('../ui/e2e/harness.mjs');
const { fakeNative } = await import('../ui/e2e/fake_native.mjs');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

function build(outDir, oneChunk) {
  execFileSync(join(UI, 'node_modules', '.bin', 'vite'), ['build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'error'], {
    cwd: UI,
    env: { ...process.env, VORNIK_ONE_CHUNK: oneChunk ? '1' : '0' },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const js = readdirSync(join(outDir, 'assets')).filter((f) => f.endsWith('.js'));
  return js.reduce((n, f) => n + statSync(join(outDir, 'assets', f)).size, 0);
}

function serve(dir) {
  const server = http.createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(dir, path);
    try {
      if (path === '/' || !statSync(file).isFile()) file = join(dir, 'index.html');
    } catch {
      file = join(dir, 'index.html');
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function measure(port) {
  const profile = mkdtempSync(join(tmpdir(), 'vornik-bench-paint-'));
  const { context, page } = await launchChromium(profile, { viewport: { width: 1280, height: 800 } });
  try {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await page.routeWebSocket(/\/ws/, (ws) => fakeNative(ws, { servers: [{ id: 's', name: 'loopback', host: '127.0.0.1', port: 22, username: 'u', connection: 'ssh' }] }));
    await page.addInitScript(() => {
      new MutationObserver((_m, o) => {
        if (document.querySelector('[data-testid="workspace"]')) {
          window.__workArea = performance.now();
          o.disconnect();
        }
      }).observe(document, { subtree: true, childList: true });
    });
    await page.goto(`http://127.0.0.1:${port}/?token=x`);
    await page.waitForFunction(() => window.__workArea !== undefined && performance.getEntriesByType('paint').length >= 2, null, { timeout: 60000 });
    return await page.evaluate(() => {
      const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
      return { firstPaint: paint['first-paint'], firstContentfulPaint: paint['first-contentful-paint'], workArea: window.__workArea };
    });
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const dirs = { split: mkdtempSync(join(tmpdir(), 'vornik-dist-split-')), oneChunk: mkdtempSync(join(tmpdir(), 'vornik-dist-one-')) };
const servers = [];
try {
  const bytes = { split: build(dirs.split, false), oneChunk: build(dirs.oneChunk, true) };
  const ports = {};
  for (const k of Object.keys(dirs)) {
    const s = await serve(dirs[k]);
    servers.push(s);
    ports[k] = s.address().port;
  }
  const runs = { split: [], oneChunk: [] };
  for (let i = 0; i < RUNS; i++) for (const k of ['oneChunk', 'split']) runs[k].push(await measure(ports[k]));
  const fig = (k, f) => Math.round(median(runs[k].map((r) => r[f])));
  const out = { bench: 'ui_first_paint', runs: RUNS, cpuSlowdown: 4 };
  for (const k of ['split', 'oneChunk']) out[k] = { scriptBytes: bytes[k], firstPaintMs: fig(k, 'firstPaint'), firstContentfulPaintMs: fig(k, 'firstContentfulPaint'), workAreaMs: fig(k, 'workArea') };
  out.splitOverOneChunk = Object.fromEntries(['firstPaint', 'firstContentfulPaint', 'workArea'].map((f) => [f, Math.round((fig('split', f) / fig('oneChunk', f)) * 100) / 100]));
  out.workAreaOverFirstPaint = Math.round((fig('split', 'workArea') / fig('split', 'firstPaint')) * 100) / 100;
  out.loadavg = loadavg().map((x) => Math.round(x * 100) / 100);
  console.log(JSON.stringify(out));
  for (const [key, f, name] of [['work-area', 'workArea', 'the work area shown'], ['first-paint', 'firstPaint', 'the first paint']])
    result({
      key,
      what: `${name}, the page split into chunks vs built as one chunk (CPU slowed 4×, median of ${RUNS})`,
      ours: fig('split', f),
      reference: fig('oneChunk', f),
      unit: 'ms',
      ratios: runs.split.map((r, i) => r[f] / runs.oneChunk[i][f]),
      ratio: 'split / one chunk',
    });
} finally {
  for (const s of servers) s.close();
  for (const d of Object.values(dirs)) rmSync(d, { recursive: true, force: true });
}
