// Redraw cost of the Overview's six charts in headless Chromium, with an hour of
// history (1,200 points at the 3 s cadence) against the same charts with no points,
// side by side in one page: the built page (ui/dist) is served here and its WebSocket
// answered by the browser tests' stand-in native side, which hands out snapshots
// every 3 s and the history the bench chooses.
//
//   node bench/ui_charts.mjs
//
// Every snapshot re-renders the Overview, and each chart's uPlot redraws once. The
// page's canvas calls are timed: from the first clearRect of an update (uPlot clears
// before it paints) to the last stroke of that task, with the number of canvases
// cleared. Prints one JSON line with the median and the worst of 8 updates each,
// and the load. Nothing here asserts a speed.

import { loadavg, tmpdir } from 'node:os';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';

const { launchChromium, serveDist, withTimeout } = await import('../ui/e2e/harness.mjs');
const { fakeNative } = await import('../ui/e2e/fake_native.mjs');

const { quick, result } = await import('./result.mjs');
const UPDATES = quick() ? 4 : 8;
const HOUR_MS = 3600000;
let history = [];
const fullHistory = (now) => {
  const h = [];
  for (let i = 1200; i > 0; i--) {
    const t = now - i * 3000;
    h.push({ t, cpu: 30 + 25 * Math.sin(i / 40), mem: 55 + 5 * Math.cos(i / 90), disk: 41, load: 1.5 + Math.sin(i / 60), cores: 8, rx: 1e9 + i * 4e5, tx: 5e8 + i * 1e5 });
  }
  return h;
};
const snapshot = () => ({
  ok: true, cores: 8, cpuPct: 31, load: [1.2, 1.1, 0.9], memTotalKb: 16384000, memUsedKb: 9000000, diskPct: 41, diskLabel: '/',
  uptimeSec: 86400, os: 'Debian GNU/Linux 12 (bookworm)', kernel: '6.1.0', procCount: 240, netIface: 'eth0',
  netRxBytes: 1e9 + Date.now(), netTxBytes: 5e8 + Date.now() / 2, failedServices: 0, dockerAvailable: false,
  volumes: [{ mount: '/', sizeKb: 100000000, usedKb: 41000000, usePct: 41, fs: 'ext4' }],
});

const server = await serveDist();
const profileDir = mkdtempSync(join(tmpdir(), 'vornik-bench-chromium-'));
const { context, page } = await launchChromium(profileDir, { viewport: { width: 1400, height: 900 } });
const load0 = loadavg();
try {
  await page.addInitScript(() => {
    const P = CanvasRenderingContext2D.prototype;
    const clear = P.clearRect;
    const stroke = P.stroke;
    window.__redraws = [];
    let cur = null;
    P.clearRect = function (...a) {
      if (!cur) {
        cur = { t0: performance.now(), last: performance.now(), canvases: new Set() };
        const mine = cur;
        setTimeout(() => {
          window.__redraws.push({ ms: mine.last - mine.t0, canvases: mine.canvases.size });
          cur = null;
        }, 0);
      }
      cur.canvases.add(this.canvas);
      return clear.apply(this, a);
    };
    P.stroke = function (...a) {
      const r = stroke.apply(this, a);
      if (cur) cur.last = performance.now();
      return r;
    };
  });
  await page.routeWebSocket(/\/ws/, (ws) => {
    fakeNative(ws, {
      servers: [{ id: 'srv-1', name: 'bench', host: '127.0.0.1', port: 22, username: 'tester', connection: 'ssh' }],
      handle: (m, { reply }) => {
        switch (m.cmd) {
          case 'session_monitor': reply(true, snapshot()); return true;
          case 'session_metrics_history': reply(true, history); return true;
          case 'workspace_platform': reply(true, { kind: 'linux', version: 'Linux 6.1.0' }); return true;
          case 'session_sysinfo': reply(true, { gpus: [], cores: 8 }); return true;
          case 'session_health_thresholds': reply(true, null); return true;
          default: return false;
        }
      },
    });
  });
  await page.goto(`http://127.0.0.1:${server.address().port}/?token=x`);
  await page.locator('[data-testid="rail-server"]', { hasText: 'bench' }).dblclick();
  await page.locator('[data-testid="hostkey-accept"]').click();
  await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
  await page.locator('[data-testid="tool-rail"] button.rail-tool', { hasText: 'Overview' }).click();
  await page.locator('[data-testid="mon-chart"]').nth(5).waitFor();

  const measure = async (what) => {
    await page.evaluate(() => (window.__redraws = []));
    const got = await withTimeout(
      (async () => {
        for (;;) {
          const r = await page.evaluate(() => window.__redraws.filter((x) => x.canvases >= 6));
          if (r.length >= UPDATES) return r.slice(0, UPDATES);
          await new Promise((res) => setTimeout(res, 200));
        }
      })(),
      UPDATES * 3000 + 30000,
      `${what} redraws`,
    );
    const ms = got.map((x) => x.ms).sort((a, b) => a - b);
    return { medianMs: +ms[Math.floor(ms.length / 2)].toFixed(2), worstMs: +ms[ms.length - 1].toFixed(2), canvases: got[0].canvases, all: got.map((x) => x.ms) };
  };
  const empty = await measure('empty');
  // The next history poll (every 15 s) brings the hour.
  history = fullHistory(Date.now());
  await page.locator('[data-testid="mon-chart"]', { hasText: 'Процессор' }).filter({ hasNotText: 'данные копятся' }).waitFor({ timeout: 40000 });
  const hour = await measure('hour');
  const all = { empty: empty.all, hour: hour.all };
  delete empty.all;
  delete hour.all;
  result({
    key: 'redraw-hour',
    what: `redraw of the Overview's six charts with an hour of history (${history.length} points) vs with no points (median of ${UPDATES})`,
    ours: hour.medianMs,
    reference: empty.medianMs,
    unit: 'ms',
    ratios: all.hour.map((x, i) => x / Math.max(all.empty[i], 0.01)),
    ratio: 'hour / empty',
  });
  console.log(JSON.stringify({ updates: UPDATES, points: history.length, noPoints: empty, hourOfPoints: hour, hourOverEmpty: +(hour.medianMs / Math.max(empty.medianMs, 0.01)).toFixed(2), loadBefore: load0.map((x) => x.toFixed(2)).join(' '), loadAfter: loadavg().map((x) => x.toFixed(2)).join(' ') }));
} finally {
  await context.close().catch(() => {});
  server.close();
  rmSync(profileDir, { recursive: true, force: true });
}
