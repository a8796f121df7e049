// A VNC desktop under a full-screen flood, our view beside TigerVNC's viewer, both
// through the same sshd to the same server: TigerVNC's Xvnc at 1280×800 on
// 127.0.0.1, where bench/vnc_screen changes every pixel 30 times a second and stamps
// the frame number in the corner.
//  - ours: vornik-devhost + the "Desktop" view in headless Chromium, a saved profile
//    (its own SSH connection); distinct stamps on the view's canvas per second,
//    binary frame messages and their bytes at the page's WebSocket, key to screen;
//  - reference: xtigervncviewer on an Xvfb of its own through `ssh -L`; stamps read
//    off that Xvfb, key to screen by XTest there.
// Then the page stops reading (its scripts paused) for FLOOD seconds while the dev
// host's resident memory is sampled: it must stay near the backlog bound.
//
//   node bench/ui_vnc_desktop.mjs build/bin/vornik-devhost build/bench/vornik_bench_vnc_screen [seconds] [keys] [flood]
//
// Prints one JSON line: both sides, the ratios (ours ÷ reference) and the load.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

const [devhost, screenTool] = process.argv.slice(2, 4);
if (!devhost || !screenTool) {
  console.error('usage: node bench/ui_vnc_desktop.mjs <vornik-devhost> <vornik_bench_vnc_screen> [seconds] [keys] [flood]');
  process.exit(2);
}
const { quick, result } = await import('./result.mjs');
// scripts/bench --quick: shorter windows, fewer keys, a shorter stalled page.
const SECONDS = Number(process.argv[4] || (quick() ? 5 : 10));
const KEYS = Number(process.argv[5] || (quick() ? 15 : 30));
const FLOOD = Number(process.argv[6] || (quick() ? 15 : 60));
const W = 1280, H = 800, FPS = 30;
const BACKLOG_BOUND_MIB = 1; // kFrameBacklogBound
process.env.VORNIK_DEVHOST = devhost;
const { shellUser, startDevhost, startSshd, stopDevhost, waitFor, withTimeout } = await import('../ui/e2e/harness.mjs');
// Chromium over its own DevTools pipe: Playwright's copy of every WebSocket message would
// weigh on our side of the comparison alone (bench/cdp.mjs).
const { launch } = await import('./cdp.mjs');

const dirs = [];
const children = [];
const tmp = (p) => {
  const d = mkdtempSync(join(tmpdir(), p));
  dirs.push(d);
  return d;
};
const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
const listening = (port) =>
  new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => (c.destroy(), resolve(true)));
    c.once('error', () => resolve(false));
  });
async function until(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out: ${what}`);
}
function run(cmd, args, env = {}) {
  const c = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(c);
  return c;
}
function xvfb(w, h) {
  const c = spawn('Xvfb', ['-screen', '0', `${w}x${h}x24`, '-nolisten', 'tcp', '-displayfd', '3'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  children.push(c);
  return withTimeout(new Promise((r) => c.stdio[3].on('data', (d) => r(`:${String(d).trim()}`))), 20000, 'Xvfb');
}
const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

let host, browser;
try {
  const user = shellUser();
  const sshd = await startSshd(tmp('vornik-bench-sshd-'));
  children.push(sshd.child);

  // The server: Xvnc is X server and VNC server at once, so neither viewer waits on a poller.
  const vncPort = await freePort();
  const serverDisplay = `:${300 + (process.pid % 300)}`;
  const xvnc = run('Xvnc', [serverDisplay, '-rfbport', String(vncPort), '-localhost', '-SecurityTypes', 'None', '-geometry', `${W}x${H}`, '-depth', '24', '-nolisten', 'tcp', '-AlwaysShared']);
  let xvncLog = '';
  xvnc.stderr.on('data', (d) => (xvncLog = (xvncLog + d).slice(-4000)));
  await until('Xvnc', () => listening(vncPort));
  const gen = run(screenTool, ['gen', serverDisplay, String(FPS)]);
  await withTimeout(new Promise((r) => gen.stdout.once('data', r)), 20000, 'generator');

  // Reference: TigerVNC's viewer through an ssh forward on the same sshd.
  const fwd = await freePort();
  const tunnel = run('ssh', ['-N', '-i', sshd.key, '-p', String(sshd.port), '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
    '-L', `${fwd}:127.0.0.1:${vncPort}`, `${user.name}@127.0.0.1`]);
  await until('ssh -L', () => listening(fwd));
  const viewerDisplay = await xvfb(1400, 900);
  run('xtigervncviewer', ['-SecurityTypes', 'None', '-geometry', `${W}x${H}+0+0`, `127.0.0.1::${fwd}`], { DISPLAY: viewerDisplay });
  // Without a window manager the viewer still offsets its window a little; its absolute place is the origin.
  let origin = null;
  await until('viewer window', () => {
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: viewerDisplay }, encoding: 'utf8' });
    const m = /TigerVNC".*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(tree);
    if (m && Number(m[1]) >= W) origin = [m[3], m[4]];
    return origin !== null;
  }, 30000);
  const at = (role, n) => JSON.parse(execFileSync(screenTool, [role, viewerDisplay, String(n), ...origin], { encoding: 'utf8', timeout: 600000 }).trim());
  await until('viewer shows stamps', () => at('stamps', 1).distinct > 0, 30000);
  const refStamps = at('stamps', SECONDS);
  const refKeys = at('latency', KEYS);
  for (const c of children.splice(children.indexOf(tunnel))) c.kill('SIGTERM');

  // Ours.
  host = await startDevhost(tmp('vornik-bench-config-'));
  let page;
  ({ browser, page } = await launch(tmp('vornik-bench-chromium-'), { width: 1300, height: 900, stepMs: 30000 }));
  await page.addInitScript(() => {
    const probe = { frames: 0, bytes: 0, counting: false };
    window.__probe = probe;
    const Orig = window.WebSocket;
    window.WebSocket = class extends Orig {
      constructor(...a) {
        super(...a);
        this.addEventListener('message', (e) => {
          if (!probe.counting || typeof e.data === 'string') return;
          probe.frames += 1;
          probe.bytes += e.data.byteLength ?? e.data.size ?? 0;
        });
      }
    };
  });
  await page.goto(host.url);
  await page.waitFor('[data-testid="workspace"]');
  const saved = await page.evaluate(
    (cfg) => window.api.servers.save(cfg),
    { name: 'bench-desk', host: '127.0.0.1', port: sshd.port, username: user.name, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
  );
  if (!saved) throw new Error('profile not saved');
  await page.reload();
  await page.dblclick('[data-testid="rail-server"]', { hasText: 'bench-desk' });
  await page.click('[data-testid="hostkey-accept"]');
  await page.waitFor('[data-testid="pane"][data-status="connected"]');
  // The view asks for the default port; this server has its own.
  await page.evaluate((port) => {
    window.api.desktop.vncOpen = (sessionId, onFrame) => window.api.invoke('vnc_open', { sessionId, onFrame, port });
  }, vncPort);
  await page.click('[data-testid="rail-tool-desktop"]');
  await page.click('[data-testid="desktop-open-vnc"]');
  await waitFor(() => page.text('[data-testid="desktop-status"]'), (t) => t === `${W}×${H}`, 'live desktop');

  const rssLive = rssMiB(host.child.pid);
  await new Promise((r) => setTimeout(r, 3000));
  const closedEarly = await page.text('[data-testid="desktop-refusal"]');
  if (closedEarly) throw new Error(`the desktop ended: ${closedEarly}\n${xvncLog}`);
  const ours = await page.evaluate(
    async ([w, h, seconds]) => {
      const c = document.querySelector('[data-testid="desktop-canvas"]');
      const ctx = c.getContext('2d', { willReadFrequently: true });
      const scale = Math.min(c.width / w, c.height / h);
      const ox = (c.width - w * scale) / 2, oy = (c.height - h * scale) / 2;
      const check = (n) => (((n & 15) + ((n >> 4) & 15) + ((n >> 8) & 15)) & 15) ^ 5;
      const corner = () => {
        const px = ctx.getImageData(Math.floor(ox), Math.floor(oy), Math.ceil(18 * 16 * scale), Math.ceil(16 * scale)).data;
        const rowW = Math.ceil(18 * 16 * scale), y = Math.floor(8 * scale);
        const lit = (x) => {
          const i = (y * rowW + Math.floor(x * scale)) * 4;
          return px[i] + px[i + 1] + px[i + 2] > 384;
        };
        let s = 0;
        for (let b = 0; b < 16; b++) s = (s << 1) | (lit(b * 16 + 8) ? 1 : 0);
        return { valid: (s & 15) === check(s >> 4), n: s >> 4, marker: lit(17 * 16 + 8) };
      };
      window.__corner = corner;
      const seen = new Set();
      window.__probe.counting = true;
      const t0 = performance.now();
      await new Promise((done) => {
        const tick = () => {
          const k = corner();
          if (k.valid) seen.add(k.n);
          if (performance.now() - t0 < seconds * 1000) requestAnimationFrame(tick);
          else done();
        };
        requestAnimationFrame(tick);
      });
      window.__probe.counting = false;
      const s = (performance.now() - t0) / 1000;
      return { distinct: seen.size, perSecond: seen.size / s, messagesPerSecond: window.__probe.frames / s, bytesPerStamp: window.__probe.bytes / Math.max(seen.size, 1) };
    },
    [W, H, SECONDS],
  );

  const rssAfterStamps = rssMiB(host.child.pid);
  await page.focus('[data-testid="desktop-canvas"]');
  const lat = [], latAtStart = [];
  for (let i = 0; i < KEYS; i++) {
    await page.evaluate(() => {
      const before = window.__corner().marker;
      // The canvas is read twice a frame: as the frame's callbacks begin (what the last
      // frame showed) and once they have all run (what this frame shows, the view's own
      // presentation included). The second is what is on the screen from this frame on,
      // as the reference's reading of its X screen is.
      window.__keyWait = new Promise((resolve) => {
        let t0 = null, atStart = null;
        window.addEventListener('keydown', () => (t0 = performance.now()), { once: true, capture: true });
        const flipped = () => {
          const k = window.__corner();
          return t0 !== null && k.valid && k.marker !== before;
        };
        let shown = null;
        const tick = () => {
          if (shown !== null && atStart === null && flipped()) atStart = performance.now() - t0;
          if (atStart !== null) return resolve({ shown, atStart });
          setTimeout(() => {
            if (shown === null && flipped()) shown = performance.now() - t0;
            if (t0 !== null && performance.now() - t0 > 5000) resolve(null);
            else requestAnimationFrame(tick);
          }, 0);
        };
        requestAnimationFrame(tick);
      });
    });
    await page.press('a');
    const ms = await page.evaluate(() => window.__keyWait);
    if (ms !== null) {
      lat.push(ms.shown);
      latAtStart.push(ms.atStart);
    }
    await new Promise((r) => setTimeout(r, 150));
  }
  lat.sort((a, b) => a - b);
  latAtStart.sort((a, b) => a - b);
  const ourKeys = {
    keys: KEYS,
    seen: lat.length,
    medianMs: lat[Math.floor(lat.length / 2)] ?? -1,
    p90Ms: lat[Math.min(lat.length - 1, Math.floor(lat.length * 0.9))] ?? -1,
    readAtFrameStartMedianMs: latAtStart[Math.floor(latAtStart.length / 2)] ?? -1,
  };

  // A page that stops reading: its scripts paused, frames keep coming from the server.
  const rssBefore = rssMiB(host.child.pid);
  await page.send('Debugger.enable');
  await page.send('Debugger.pause');
  let rssMax = rssBefore;
  for (let s = 0; s < FLOOD; s++) {
    await new Promise((r) => setTimeout(r, 1000));
    rssMax = Math.max(rssMax, rssMiB(host.child.pid));
  }
  await page.send('Debugger.resume');
  const alive = await page.evaluate(() => document.querySelector('[data-testid="desktop-status"]')?.textContent);

  console.log(
    JSON.stringify({
      screen: `${W}x${H}`,
      fps: FPS,
      reference: { viewer: 'xtigervncviewer via ssh -L', stampsPerSecond: refStamps.perSecond, keyMedianMs: refKeys.medianMs, keyP90Ms: refKeys.p90Ms, keysSeen: refKeys.seen },
      ours: { stampsPerSecond: ours.perSecond, messagesPerSecond: ours.messagesPerSecond, bytesPerStamp: Math.round(ours.bytesPerStamp), keyMedianMs: ourKeys.medianMs, keyP90Ms: ourKeys.p90Ms, keysSeen: ourKeys.seen, keyMedianReadAtFrameStartMs: ourKeys.readAtFrameStartMedianMs },
      ratios: { stamps: ours.perSecond / refStamps.perSecond, keyMedian: ourKeys.medianMs / refKeys.medianMs },
      flood: { seconds: FLOOD, rssLiveMiB: Math.round(rssLive), rssAfterStampsMiB: Math.round(rssAfterStamps), rssBeforeMiB: Math.round(rssBefore), rssMaxMiB: Math.round(rssMax), growthMiB: Math.round(rssMax - rssBefore), limitMiB: BACKLOG_BOUND_MIB + 64, statusAfter: alive },
      loadavg: loadavg().map((x) => x.toFixed(2)).join(' '),
    }),
  );
  result({
    key: 'frames',
    what: `${W}×${H} VNC desktop under a ${FPS} fps full-screen flood, distinct frames a second in the page vs xtigervncviewer through \`ssh -L\``,
    ours: ours.perSecond,
    reference: refStamps.perSecond,
    unit: 'frames/s',
    ratios: [ours.perSecond / refStamps.perSecond],
    ratio: 'ours / xtigervncviewer',
  });
  result({
    key: 'key',
    what: `VNC desktop, key to screen (median of ${KEYS}) vs xtigervncviewer`,
    ours: ourKeys.medianMs,
    reference: refKeys.medianMs,
    unit: 'ms',
    ratios: [ourKeys.medianMs / refKeys.medianMs],
    ratio: 'ours / xtigervncviewer',
    fault: ourKeys.seen < KEYS ? `${KEYS - ourKeys.seen} keys never seen` : '',
  });
  result({
    key: 'stalled-page',
    what: `VNC desktop, the dev host's memory growth while the page stops reading for ${FLOOD} s`,
    ours: rssMax - rssBefore,
    reference: null,
    unit: 'MiB',
  });
} finally {
  await browser?.close().catch(() => {});
  await stopDevhost(host);
  for (const c of children.reverse()) c.kill('SIGTERM');
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
}
