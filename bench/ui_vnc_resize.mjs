// A 4K VNC desktop made smaller on the server, in the page: TigerVNC's Xvnc at
// 3840×2160 on 127.0.0.1, the "Desktop" view of vornik-devhost in headless Chromium
// (a saved profile, its own SSH connection), and `xrandr --mode 1920x1080` or
// `--mode 1920x1200` run on the server's display. The time is from the xrandr call to
// the first page frame whose status names the new size and whose canvas shows, in both
// corners at the new size's placement, a frame the screen drew after it changed size
// (bench/vnc_screen stamps the frame number in the top-left and bottom-right corners
// and says which frame was the first at the new size). Two screens:
//  - still: nothing changes but the resize (vnc_screen at 0 fps);
//  - busy: every pixel changes 30 times a second while the size changes.
// Between rounds the screen goes back to 3840×2160 and the page is waited on to show it;
// that is timed as well (rows "back").
// The page is driven over Chromium's own DevTools pipe (bench/cdp.mjs), not Playwright,
// whose copy of every WebSocket message tripled what a full 4K screen cost.
//
//   node bench/ui_vnc_resize.mjs build/bin/vornik-devhost build/bench/vornik_bench_vnc_screen [rounds]
//
// Prints one JSON line with every round, and a RESULT line per screen and size.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

const [devhost, screenTool] = process.argv.slice(2, 4);
if (!devhost || !screenTool) {
  console.error('usage: node bench/ui_vnc_resize.mjs <vornik-devhost> <vornik_bench_vnc_screen> [rounds]');
  process.exit(2);
}
const { quick, result, median } = await import('./result.mjs');
const ROUNDS = Number(process.argv[4] || (quick() ? 2 : 5));
const BIG = { w: 3840, h: 2160 };
const SIZES = [{ w: 1920, h: 1080 }, { w: 1920, h: 1200 }];
const SCREENS = [{ name: 'still', fps: 0 }, { name: 'busy', fps: 30 }];
// How long a round may take before it counts as never shown.
const GIVE_UP_MS = 90000;
process.env.VORNIK_DEVHOST = devhost;
const { shellUser, startDevhost, startSshd, stopDevhost, waitFor, withTimeout } = await import('../ui/e2e/harness.mjs');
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
const exited = (c) => new Promise((resolve) => (c.exitCode !== null ? resolve(c.exitCode) : c.once('exit', (code) => resolve(code))));

// A bare RFB client straight to the server (no SSH, no page) that asks for one pixel
// again after each answer: when it hears of a new size is when the server told of it,
// the floor of what any viewer can do. Only what this client asks for is parsed:
// raw pixels of one rectangle and the two size pseudo-encodings.
function rfbWatcher(port) {
  const sizes = new Map(); // "WxH" -> Date.now()
  const sock = net.connect(port, '127.0.0.1');
  let buf = Buffer.alloc(0);
  let stage = 'version';
  let bpp = 4;
  const need = (n) => buf.length >= n;
  const take = (n) => {
    const b = buf.subarray(0, n);
    buf = buf.subarray(n);
    return b;
  };
  const ask = () => {
    const m = Buffer.alloc(10);
    m[0] = 3;
    m[1] = 1;
    m.writeUInt16BE(1, 6);
    m.writeUInt16BE(1, 8);
    sock.write(m);
  };
  const step = () => {
    for (;;) {
      if (stage === 'version') {
        if (!need(12)) return;
        take(12);
        sock.write('RFB 003.008\n');
        stage = 'security';
      } else if (stage === 'security') {
        if (!need(1) || !need(1 + buf[0])) return;
        take(1 + buf[0]);
        sock.write(Buffer.from([1]));
        stage = 'result';
      } else if (stage === 'result') {
        if (!need(4)) return;
        take(4);
        sock.write(Buffer.from([1]));
        stage = 'init';
      } else if (stage === 'init') {
        if (!need(24) || !need(24 + buf.readUInt32BE(20))) return;
        const init = take(24 + buf.readUInt32BE(20));
        bpp = init[4] / 8;
        const enc = Buffer.alloc(4 + 3 * 4);
        enc[0] = 2;
        enc.writeUInt16BE(3, 2);
        [-308, -223, 0].forEach((e, i) => enc.writeInt32BE(e, 4 + i * 4));
        sock.write(enc);
        ask();
        stage = 'message';
      } else if (stage === 'message') {
        if (!need(1)) return;
        if (buf[0] === 2) {
          take(1);
          continue;
        }
        if (buf[0] === 3) {
          if (!need(8) || !need(8 + buf.readUInt32BE(4))) return;
          take(8 + buf.readUInt32BE(4));
          continue;
        }
        if (!need(4)) return;
        let at = 4, n = buf.readUInt16BE(2), done = true;
        const seen = [];
        for (let i = 0; i < n; i++) {
          if (!need(at + 12)) return;
          const w = buf.readUInt16BE(at + 4), h = buf.readUInt16BE(at + 6), e = buf.readInt32BE(at + 8);
          at += 12;
          if (e === 0) at += w * h * bpp;
          else if (e === -308) {
            if (!need(at + 4)) return;
            at += 4 + 16 * buf[at];
            seen.push(`${w}x${h}`);
          } else if (e === -223) seen.push(`${w}x${h}`);
          else return sock.destroy(new Error(`encoding ${e}`));
          if (!need(at)) return;
        }
        if (!done) return;
        take(at);
        const now = Date.now();
        for (const k of seen) if (!sizes.has(k)) sizes.set(k, now);
        ask();
      }
    }
  };
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    step();
  });
  sock.on('error', () => {});
  return { sizes, close: () => sock.destroy() };
}

let host, browser;
try {
  const user = shellUser();
  const sshd = await startSshd(tmp('vornik-bench-sshd-'));
  children.push(sshd.child);

  const vncPort = await freePort();
  const display = `:${300 + ((process.pid + 150) % 300)}`;
  const xvnc = run('Xvnc', [display, '-rfbport', String(vncPort), '-localhost', '-SecurityTypes', 'None', '-geometry', `${BIG.w}x${BIG.h}`, '-depth', '24', '-nolisten', 'tcp', '-AlwaysShared']);
  let xvncLog = '';
  xvnc.stderr.on('data', (d) => (xvncLog = (xvncLog + d).slice(-4000)));
  await until('Xvnc', () => listening(vncPort));
  const bare = rfbWatcher(vncPort);
  const xrandr = async (size) => {
    const c = run('xrandr', ['--output', 'VNC-0', '--mode', `${size.w}x${size.h}`], { DISPLAY: display });
    let err = '';
    c.stderr.on('data', (d) => (err += d));
    const code = await exited(c);
    if (code !== 0) throw new Error(`xrandr --mode ${size.w}x${size.h}: ${err}`);
  };

  // The screen's program; its lines ("ready WxH", "resized WxH N") are read as they come.
  let gen = null;
  let genLines = [];
  let genWaiters = [];
  const startScreen = async (fps) => {
    if (gen) {
      gen.kill('SIGTERM');
      await exited(gen);
    }
    genLines = [];
    gen = run(screenTool, ['gen', display, String(fps)]);
    let buf = '';
    gen.stdout.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        genLines.push(buf.slice(0, i));
        buf = buf.slice(i + 1);
        for (const w of genWaiters.splice(0)) w();
      }
    });
    await nextLine((l) => l.startsWith('ready'));
  };
  const nextLine = async (match, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
      const l = genLines.find(match);
      if (l) return l;
      if (Date.now() > end) throw new Error('the screen program said nothing');
      await withTimeout(new Promise((r) => genWaiters.push(r)), Math.max(1, end - Date.now()), 'screen program').catch(() => {});
    }
  };

  host = await startDevhost(tmp('vornik-bench-config-'));
  let page;
  ({ browser, page } = await launch(tmp('vornik-bench-chromium-'), { width: 1600, height: 1000, stepMs: 30000 }));
  // When each resize message reached the page's WebSocket, for the log: what the page
  // then took before showing it is its own.
  await page.addInitScript(() => {
    window.__resizes = new Map(); // "WxH" -> [Date.now(), frame bytes received since the last clear]
    window.__bytes = 0;
    const Orig = window.WebSocket;
    window.WebSocket = class extends Orig {
      constructor(...a) {
        super(...a);
        this.addEventListener('message', (e) => {
          if (!(e.data instanceof ArrayBuffer) || e.data.byteLength < 13) return;
          window.__bytes += e.data.byteLength;
          const b = new Uint8Array(e.data, 0, 13);
          if (b[4] !== 1) return;
          const key = `${(b[9] << 8) | b[10]}x${(b[11] << 8) | b[12]}`;
          if (!window.__resizes.has(key)) window.__resizes.set(key, [Date.now(), window.__bytes]);
        });
      }
    };
  });
  await page.goto(host.url);
  await page.waitFor('[data-testid="workspace"]');
  const saved = await page.evaluate(
    (cfg) => window.api.servers.save(cfg),
    { name: 'bench-resize', host: '127.0.0.1', port: sshd.port, username: user.name, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
  );
  if (!saved) throw new Error('profile not saved');
  await page.reload();
  await page.dblclick('[data-testid="rail-server"]', { hasText: 'bench-resize' });
  await page.click('[data-testid="hostkey-accept"]');
  await page.waitFor('[data-testid="pane"][data-status="connected"]');
  await startScreen(0);
  // The view asks for the default port; this server has its own.
  await page.evaluate((port) => {
    window.api.desktop.vncOpen = (sessionId, onFrame) => window.api.invoke('vnc_open', { sessionId, onFrame, port });
  }, vncPort);
  await page.click('[data-testid="rail-tool-desktop"]');
  await page.click('[data-testid="desktop-open-vnc"]');
  await waitFor(() => page.text('[data-testid="desktop-status"]'), (t) => t === `${BIG.w}×${BIG.h}`, 'live desktop');

  // In the page: every animation frame, the status and both corners' stamps read at the
  // placement of the size the status names; the first time each stamp number showed
  // whole (both corners alike) at that size is kept.
  await page.evaluate(() => {
    const check = (n) => (((n & 15) + ((n >> 4) & 15) + ((n >> 8) & 15)) & 15) ^ 5;
    const seen = new Map(); // "WxH n" -> Date.now()
    window.__seen = seen;
    const read = (ctx, scale, ox, oy, rx, ry) => {
      const x0 = Math.floor(ox + rx * scale), y0 = Math.floor(oy + (ry + 8) * scale);
      const wpx = Math.ceil(16 * 16 * scale) + 2;
      const px = ctx.getImageData(x0, y0, wpx, 1).data;
      let s = 0;
      for (let b = 0; b < 16; b++) {
        const i = Math.min(wpx - 1, Math.floor((b * 16 + 8) * scale)) * 4;
        s = (s << 1) | (px[i] + px[i + 1] + px[i + 2] > 384 ? 1 : 0);
      }
      return (s & 15) === check(s >> 4) ? s >> 4 : -1;
    };
    const tick = () => {
      const now = Date.now();
      const status = document.querySelector('[data-testid="desktop-status"]')?.textContent || '';
      const m = /^(\d+)×(\d+)$/.exec(status);
      const c = document.querySelector('[data-testid="desktop-canvas"]');
      if (m && c) {
        const w = Number(m[1]), h = Number(m[2]);
        if (!seen.has(`${w}x${h} status`)) seen.set(`${w}x${h} status`, now);
        const ctx = c.getContext('2d', { willReadFrequently: true });
        const scale = Math.min(c.width / w, c.height / h);
        const ox = (c.width - w * scale) / 2, oy = (c.height - h * scale) / 2;
        const a = read(ctx, scale, ox, oy, 0, 0);
        const b = read(ctx, scale, ox, oy, w - 256, h - 16);
        if (a >= 0 && a === b && !seen.has(`${w}x${h} ${a}`)) seen.set(`${w}x${h} ${a}`, now);
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  // The first time the page showed `size` with a frame from `frame` on (stamps count
  // modulo 4096), or null.
  const shownAt = (size, frame) =>
    page.evaluate(([key, frame]) => {
      let best = null;
      for (const [k, t] of window.__seen) {
        const [s, n] = k.split(' ');
        if (s === key && n !== 'status' && ((Number(n) - frame) & 0xfff) < 2048 && (best === null || t < best)) best = t;
      }
      return best;
    }, [`${size.w}x${size.h}`, frame]);
  const waitShown = async (size, frame, t0) => {
    while (Date.now() - t0 < GIVE_UP_MS) {
      const t = await shownAt(size, frame);
      if (t !== null) return t;
      await new Promise((r) => setTimeout(r, 50));
    }
    return null;
  };
  // The screen changes size; the answer is when the page showed it (null: never), and
  // when xrandr returned, the screen program drew at the new size and the status named it.
  const steps = [];
  const resizeTo = async (size) => {
    const before = genLines.length;
    await page.evaluate(() => (window.__seen.clear(), window.__resizes.clear(), (window.__bytes = 0)));
    bare.sizes.clear();
    const t0 = Date.now();
    await xrandr(size);
    const xrandrMs = Date.now() - t0;
    const line = await nextLine((l, i) => i >= before && l.startsWith(`resized ${size.w}x${size.h} `), 20000);
    const drawnMs = Date.now() - t0;
    const frame = Number(line.split(' ')[2]);
    const t = await waitShown(size, frame, t0);
    const [status, arrived] = await page.evaluate((k) => [window.__seen.get(`${k} status`) ?? null, window.__resizes.get(k) ?? null], `${size.w}x${size.h}`);
    const told = bare.sizes.get(`${size.w}x${size.h}`) ?? null;
    steps.push({ to: `${size.w}x${size.h}`, xrandrMs, drawnMs, bareClientMs: told === null ? null : told - t0, arrivedMs: arrived === null ? null : arrived[0] - t0, bytesBeforeKiB: arrived === null ? null : Math.round(arrived[1] / 1024), statusMs: status === null ? null : status - t0, shownMs: t === null ? null : t - t0 });
    return t === null ? null : t - t0;
  };

  const rounds = {};
  for (const screen of SCREENS) {
    await startScreen(screen.fps);
    for (let r = 0; r < ROUNDS; r++) {
      for (const size of SIZES) {
        (rounds[`${screen.name}-${size.w}x${size.h}`] ??= []).push(await resizeTo(size));
        // Back to 4K, where the next round starts; how long that took is kept too.
        (rounds[`${screen.name}-back`] ??= []).push(await resizeTo(BIG));
      }
    }
  }
  const alive = await page.text('[data-testid="desktop-status"]');

  console.log(JSON.stringify({ screen: `${BIG.w}x${BIG.h}`, rounds, steps, statusAfter: alive, loadavg: loadavg().map((x) => x.toFixed(2)).join(' ') }));
  for (const screen of SCREENS) {
    for (const size of [...SIZES, null]) {
      const key = size ? `${screen.name}-${size.w}x${size.h}` : `${screen.name}-back`;
      const ms = rounds[key];
      const shown = ms.filter((x) => x !== null);
      const change = size ? `${BIG.w}×${BIG.h} VNC desktop made ${size.w}×${size.h}` : `VNC desktop made ${BIG.w}×${BIG.h} again from ${SIZES.map((s) => `${s.w}×${s.h}`).join(' or ')}`;
      result({
        key: `resize-${key}`,
        what: `${change} by xrandr on a ${screen.fps ? `${screen.fps} fps full-screen flood` : 'still screen'}, xrandr call to the page showing the new size and picture (median of ${ms.length})`,
        ours: median(shown),
        reference: null,
        unit: 'ms',
        fault: shown.length < ms.length ? `${ms.length - shown.length} of ${ms.length} resizes not shown within ${GIVE_UP_MS / 1000} s` : '',
      });
    }
  }
} finally {
  await browser?.close().catch(() => {});
  await stopDevhost(host);
  for (const c of children.reverse()) c.kill('SIGTERM');
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
}
