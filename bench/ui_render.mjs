// Rendering benchmark of a terminal pane against the real core: 40 MB of
// numbered text lines printed by a local shell of vornik-devhost (`cat` of a
// file, then a marker line echoed by the shell), read three times:
//  1. by a plain WebSocket client of this script: the native side's delivery
//     with no browser;
//  2. by a listener of the page's bridge in headless Chromium with no pane:
//     the transport into the browser alone;
//  3. through one terminal pane of the built page, which writes to xterm
//     paced by xterm's write callback.
//
//   node bench/ui_render.mjs build/bin/vornik-devhost
//
// Prints one JSON line: per reading the time from the typed command to the
// marker, bytes, events and drop notices; for the pane also the page's
// delivery (first to last "session-data" event it saw), the time until the
// marker line is drawn, the longest gap between animation frames and the
// frames over 100 ms; and on screen ÷ native delivery.
// BENCH_VERBOSE=1 adds the long frames and the output pipe's statistics.
// BENCH_PROFILE=FILE writes the page's CPU profile of the last pane run (a
// .cpuprofile for Chromium's DevTools), from the typed Enter to the marker on screen.
// Chromium is driven over its own DevTools pipe (bench/cdp.mjs), not Playwright, whose
// network domain has every WebSocket frame copied to the driver.
// Nothing here asserts a speed.

import { spawnSync } from 'node:child_process';
import { createWriteStream, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

// Node before 22 has its WebSocket client only behind a flag.
if (typeof WebSocket === 'undefined') {
  if (process.execArgv.includes('--experimental-websocket')) {
    console.error('this Node has no WebSocket client; Node 20.10 or later is needed');
    process.exit(2);
  }
  const r = spawnSync(process.execPath, ['--experimental-websocket', '--no-warnings', fileURLToPath(import.meta.url), ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}

const devhost = process.argv[2] || process.env.VORNIK_DEVHOST;
// `--dom`: a view without WebGL (the DOM renderer), for a side-by-side run.
const extraArgs = process.argv.includes('--dom') ? ['--disable-webgl'] : [];
if (!devhost) {
  console.error('usage: node bench/ui_render.mjs <path to vornik-devhost>');
  process.exit(2);
}
process.env.VORNIK_DEVHOST = devhost;
const { PANE_TEXT_SCRIPT, startDevhost, stopDevhost, withTimeout } = await import('../ui/e2e/harness.mjs');
const { launch } = await import('./cdp.mjs');
const { quick, result, median } = await import('./result.mjs');
// Native delivery and the pane in alternating rounds (BENCH_ROUNDS; one in a quick run).
const ROUNDS = Number(process.env.BENCH_ROUNDS || (quick() ? 1 : 3));

const TOTAL = Number(process.env.BENCH_MB || (quick() ? 16 : 40)) * 1024 * 1024; // BENCH_MB: a smaller file for a quick look (16 in scripts/bench --quick)
const LINE_CHARS = 99; // then LF, which the terminal turns into CR LF
const LINES = Math.ceil(TOTAL / (LINE_CHARS + 1));
// Printed by the shell after the file: the typed command holds `$((40+2))`,
// so its echo never matches.
const MARKER = 'END-42';
const DROP_NOTICE = 'часть вывода пропущена';
const STEP_MS = 30000;
const RUN_MS = Number(process.env.BENCH_RUN_MS || 600000); // the bound of one run, native or in the page

// What every reading reports about the output it received.
const deliveryFigures = (r) => ({
  commandToMarkerMs: Math.round(r.done - r.t0),
  firstToLastMs: Math.round(r.last - r.first),
  bytes: r.bytes,
  events: r.events,
  dropNotices: r.drops,
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Numbered lines of LINE_CHARS characters, none containing the marker. */
async function writeLines(file) {
  const out = createWriteStream(file);
  const filler = '.'.repeat(LINE_CHARS - 9);
  let chunk = '';
  for (let n = 1; n <= LINES; n++) {
    chunk += `${String(n).padStart(8, '0')} ${filler}\n`;
    if (chunk.length >= 1 << 20 || n === LINES) {
      if (!out.write(chunk)) await new Promise((r) => out.once('drain', r));
      chunk = '';
    }
  }
  await new Promise((resolve, reject) => out.end((e) => (e ? reject(e) : resolve())));
  return statSync(file).size;
}

/** The peak resident size of a process so far, in MiB (Linux). */
function peakRssMiB(pid) {
  try {
    const m = /^VmHWM:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Math.round(Number(m[1]) / 1024) : null;
  } catch {
    return null;
  }
}

/** A script's window on the dev host: numbered calls and the event stream. */
async function connectWindow(host) {
  const ws = new WebSocket(`ws://127.0.0.1:${host.port}/ws?token=${host.token}`);
  ws.binaryType = 'arraybuffer';
  await withTimeout(
    new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('WebSocket to the dev host failed'));
    }),
    STEP_MS,
    'WebSocket open',
  );
  const waiting = new Map();
  const handlers = new Map();
  let next = 1;
  ws.onmessage = (m) => {
    if (typeof m.data !== 'string') return;
    const msg = JSON.parse(m.data);
    if (msg.type === 'reply') {
      const w = waiting.get(msg.id);
      waiting.delete(msg.id);
      if (w) (msg.ok ? w.resolve : w.reject)(msg.value);
    } else if (msg.type === 'event') handlers.get(msg.event)?.(msg.payload);
  };
  ws.send(JSON.stringify({ type: 'hello', window: 'main' }));
  return {
    invoke(cmd, args) {
      const id = next++;
      const answer = new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
      ws.send(JSON.stringify({ type: 'invoke', id, cmd, args }));
      return withTimeout(answer, STEP_MS, cmd);
    },
    on(event, fn) {
      handlers.set(event, fn);
    },
    close() {
      ws.close();
    },
  };
}

/** Waits until `text()` has not changed for `quietMs` (at most `ms`). */
async function settle(text, quietMs, ms, what) {
  const deadline = Date.now() + ms;
  let last = await text();
  let since = Date.now();
  while (Date.now() - since < quietMs) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms: ${what}`);
    await sleep(50);
    const now = await text();
    if (now !== last) {
      last = now;
      since = Date.now();
    }
  }
  return last;
}

/** The native side alone: a shell of the dev host, the command typed, the output counted until the marker. */
async function nativeRun(host, command) {
  const win = await connectWindow(host);
  try {
    let sid = null;
    let seen = '';
    const run = { armed: false, t0: 0, first: 0, last: 0, bytes: 0, events: 0, drops: 0, tail: '', done: null };
    win.on('session-data', (p) => {
      if (!p || p.id !== sid) return;
      if (!run.armed) {
        seen += p.data;
        return;
      }
      const t = performance.now();
      if (!run.first) run.first = t;
      run.last = t;
      run.bytes += Buffer.byteLength(p.data);
      run.events += 1;
      const s = run.tail + p.data;
      if (p.data.includes(DROP_NOTICE)) run.drops += p.data.split(DROP_NOTICE).length - 1;
      if (!run.done && s.includes(MARKER)) run.done = t;
      run.tail = s.slice(-64);
    });
    sid = await win.invoke('session_open_local', { p: { cols: 160, rows: 48 } });
    await settle(() => seen, 500, STEP_MS, 'the shell prompt');
    run.armed = true;
    run.t0 = performance.now();
    await win.invoke('session_write', { id: sid, data: `${command}\r` });
    const deadline = Date.now() + RUN_MS;
    while (!run.done) {
      if (Date.now() > deadline) throw new Error(`native run: no marker after ${RUN_MS} ms (${run.bytes} bytes)`);
      await sleep(20);
    }
    await win.invoke('session_close', { id: sid }).catch(() => {});
    return {
      ...deliveryFigures(run),
    };
  } finally {
    win.close();
  }
}

/** Waits until `fn(arg)` is truthy in the page, looking every `pollMs`. */
async function until(page, fn, arg, { timeout = STEP_MS, pollMs = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms: ${fn.toString().slice(0, 120)}`);
    await sleep(pollMs);
  }
}

/** Counts the page's uncaught errors from its start. */
function countErrors() {
  window.__pageErrors = 0;
  window.addEventListener('error', () => (window.__pageErrors += 1));
  window.addEventListener('unhandledrejection', () => (window.__pageErrors += 1));
}

async function pressEnter(page) {
  const key = { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13 };
  await page.send('Input.dispatchKeyEvent', { type: 'keyDown', text: '\r', ...key });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
}

/**
 * What the page's listener of "session-data" does in both page runs: counts the output
 * of session `sid` (its bytes, where the transport kept them raw, so the text is never
 * made for the count), its drop notices and the marker, searched in the bytes.
 */
function installCounter([sid, marker, notice, t0]) {
  const enc = new TextEncoder();
  const needles = { marker: enc.encode(marker), notice: enc.encode(notice) };
  const find = (hay, needle, from = 0) => {
    for (let i = hay.indexOf(needle[0], from); i !== -1 && i <= hay.length - needle.length; i = hay.indexOf(needle[0], i + 1)) {
      let j = 1;
      while (j < needle.length && hay[i + j] === needle[j]) j++;
      if (j === needle.length) return i;
    }
    return -1;
  };
  const b = (window.__bench = { sid, t0, first: 0, last: 0, bytes: 0, events: 0, drops: 0, done: 0, shown: 0, frames: 0, longest: 0, over100: 0, over1000: 0, long: [], seen: 0, tail: new Uint8Array(0), text: '' });
  window.__benchOff = window.api.listen('session-data', (p) => {
    if (!p || p.id !== b.sid) return;
    const t = performance.now();
    b.seen = t;
    if (!b.t0) return;
    if (!b.first) b.first = t;
    b.last = t;
    b.events += 1;
    const raw = p.rawText;
    if (!raw) {
      // A page whose transport gave text: counted as text (one character a byte here).
      b.bytes += p.data.length;
      if (p.data.includes(notice)) b.drops += p.data.split(notice).length - 1;
      const s = b.text + p.data;
      if (!b.done && s.includes(marker)) b.done = t;
      b.text = s.slice(-64);
      return;
    }
    b.bytes += raw.byteLength;
    // The marker or a notice may be cut between two messages: the joint of the last bytes
    // of one and the first of the next is searched for those that start before it. The
    // message itself is not copied: the page's listener costs what a user's would.
    const joint = new Uint8Array(b.tail.length + Math.min(raw.length, 64));
    joint.set(b.tail);
    joint.set(raw.subarray(0, 64), b.tail.length);
    const across = (needle) => {
      let n = 0;
      for (let at = find(joint, needle); at !== -1 && at < b.tail.length; at = find(joint, needle, at + 1)) if (at + needle.length > b.tail.length) n += 1;
      return n;
    };
    b.drops += across(needles.notice);
    for (let at = find(raw, needles.notice); at !== -1; at = find(raw, needles.notice, at + 1)) b.drops += 1;
    if (!b.done && (across(needles.marker) || find(raw, needles.marker) !== -1)) b.done = t;
    if (raw.length >= 64) b.tail = raw.slice(raw.length - 64);
    else {
      const s = new Uint8Array(b.tail.length + raw.length);
      s.set(b.tail);
      s.set(raw, b.tail.length);
      b.tail = s.slice(Math.max(0, s.length - 64));
    }
  });
  return true;
}

/** The same frame watch in both page runs: the longest gap between animation frames and those over 100 ms and 1 s. */
function watchFrames() {
  const b = window.__bench;
  let prev = b.t0;
  const frame = () => {
    const t = performance.now();
    const gap = t - prev;
    prev = t;
    b.frames += 1;
    b.longest = Math.max(b.longest, gap);
    if (gap > 100) {
      b.over100 += 1;
      b.long.push([Math.round(t - b.t0), Math.round(gap)]);
    }
    if (gap > 1000) b.over1000 += 1;
    if (!b.shown && !(b.done && !b.pane)) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return true;
}

/**
 * The same output into the page with no pane: a listener of the page's own
 * bridge counts it, so the transport into Chromium is timed without xterm.
 */
async function bareRun(host, profileDir, command) {
  const { browser, page } = await launch(profileDir, { stepMs: STEP_MS });
  try {
    await page.goto(host.url);
    await until(page, () => !!document.querySelector('[data-testid="workspace"]'));
    const sid = await page.evaluate(() => window.api.invoke('session_open_local', { p: { cols: 160, rows: 48 } }));
    await page.evaluate(installCounter, [sid, MARKER, DROP_NOTICE, 0]);
    await page.evaluate(([id]) => (window.api.session.write(id, '\r'), true), [sid]);
    // The prompt, then quiet.
    await until(page, () => window.__bench.seen > 0 && performance.now() - window.__bench.seen > 500);
    await page.evaluate(
      ([id, command]) => {
        window.__bench.t0 = performance.now();
        window.api.session.write(id, `${command}\r`);
        return true;
      },
      [sid, command],
    );
    await page.evaluate(watchFrames);
    await until(page, () => window.__bench.done > 0, undefined, { timeout: RUN_MS, pollMs: 200 });
    const r = await page.evaluate(() => (window.__benchOff(), { ...window.__bench, tail: null }));
    await page.evaluate(([id]) => window.api.invoke('session_close', { id }).then(() => true, () => true), [sid]);
    return {
      ...deliveryFigures(r),
      frames: r.frames,
      longestFrameMs: Math.round(r.longest),
      framesOver100ms: r.over100,
    };
  } finally {
    await browser.close();
  }
}

/** The same output through one pane of the page in headless Chromium. */
async function pageRun(host, profileDir, command) {
  const { browser, page } = await launch(profileDir, { width: 1280, height: 800, stepMs: STEP_MS, extraArgs });
  try {
    await page.addInitScript(countErrors);
    await page.goto(host.url);
    await page.evaluate((script) => (0, eval)(script), PANE_TEXT_SCRIPT);
    await until(page, () => !!document.querySelector('[data-testid="workspace"]'));
    await page.evaluate(() => (document.querySelector('[data-testid="tool-new-local"]').click(), true));
    await until(page, () => !!document.querySelector('[data-testid="pane"][data-status="connected"]'));
    const sid = await page.evaluate(() => document.querySelector('[data-testid="pane"]').dataset.session);
    // The pane's text from its terminal's buffer (a WebGL pane has no DOM rows).
    const text = () => page.evaluate(() => window.__paneText('[data-testid="pane"]'));
    // The prompt: some text, then quiet.
    await until(page, () => /\S/.test(window.__paneText('[data-testid="pane"]')));
    await settle(text, 500, STEP_MS, 'the shell prompt');
    const geometry = await page.evaluate(() => {
      const host = document.querySelector('[data-testid="pane"] .xterm-host');
      return { rows: host?.vornikTerminal?.rows ?? 0, renderer: host?.dataset.renderer ?? null };
    });
    await page.evaluate(() => (document.querySelector('[data-testid="pane"] textarea').focus(), true));
    await page.send('Input.insertText', { text: command });
    await until(page, (c) => window.__paneText('[data-testid="pane"]').includes(c), command);
    await settle(text, 300, STEP_MS, 'the typed command');

    await page.evaluate(installCounter, [sid, MARKER, DROP_NOTICE, 0]);
    await page.evaluate(
      ([marker]) => {
        const b = window.__bench;
        b.pane = true;
        b.t0 = performance.now();
        // Drawn: the first time the terminal draws its rows with the marker in view,
        // whichever renderer draws them.
        const term = document.querySelector('[data-testid="pane"] .xterm-host').vornikTerminal;
        const drawn = term.onRender(() => {
          const buf = term.buffer.active;
          for (let y = buf.viewportY; y < buf.viewportY + term.rows; y++) {
            if (buf.getLine(y)?.translateToString(true).includes(marker)) {
              b.shown = performance.now();
              drawn.dispose();
              return;
            }
          }
        });
        return true;
      },
      [MARKER],
    );
    await page.evaluate(watchFrames);
    const profile = process.env.BENCH_PROFILE;
    if (profile) {
      await page.send('Profiler.enable');
      await page.send('Profiler.setSamplingInterval', { interval: 200 });
      await page.send('Profiler.start');
    }
    await pressEnter(page);
    await until(page, () => window.__bench.shown > 0, undefined, { timeout: RUN_MS, pollMs: 500 });
    if (profile) {
      const { profile: taken } = await page.send('Profiler.stop');
      writeFileSync(profile, JSON.stringify(taken));
    }
    const b = await page.evaluate(() => (window.__benchOff(), { ...window.__bench, tail: null }));
    await page.evaluate(() => (document.querySelector('[data-testid="tab-close"]')?.click(), true)).catch(() => {});
    return {
      paneRows: geometry.rows,
      renderer: geometry.renderer,
      deliveryMs: Math.round(b.last - b.first),
      commandToLastEventMs: Math.round(b.last - b.t0),
      onScreenMs: Math.round(b.shown - b.t0),
      afterLastEventMs: Math.round(b.shown - b.last),
      bytes: b.bytes,
      events: b.events,
      dropNotices: b.drops,
      frames: b.frames,
      longestFrameMs: Math.round(b.longest),
      framesOver100ms: b.over100,
      framesOver1s: b.over1000,
      pageErrors: await page.evaluate(() => window.__pageErrors ?? 0),
      ...(process.env.BENCH_VERBOSE ? { long: b.long } : {}),
    };
  } finally {
    await browser.close();
  }
}

const dataDir = mkdtempSync(join(tmpdir(), 'vornik-bench-render-data-'));
const configDir = mkdtempSync(join(tmpdir(), 'vornik-bench-render-config-'));
const homeDir = mkdtempSync(join(tmpdir(), 'vornik-bench-render-home-'));
const profileDir = mkdtempSync(join(tmpdir(), 'vornik-bench-render-chromium-'));
let host;
const cleanup = () => {
  if (host?.child && host.child.exitCode === null) host.child.kill('SIGKILL');
  for (const d of [dataDir, configDir, homeDir, profileDir]) rmSync(d, { recursive: true, force: true });
};
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => {
    cleanup();
    process.exit(130);
  });
}

try {
  const file = join(dataDir, 'lines.txt');
  const fileBytes = await writeLines(file);
  const command = `cat ${file}; echo END-$((40+2))`;
  // /bin/sh keeps shell start-up and line editing out of the figures.
  host = await startDevhost(configDir, { HOME: homeDir, SHELL: '/bin/sh', ...(process.env.BENCH_VERBOSE ? { VORNIK_TERM_PIPE: '1' } : {}) });
  if (process.env.BENCH_VERBOSE) host.child.stderr.on('data', (d) => process.stderr.write(d));
  const load = loadavg().map((x) => Number(x.toFixed(2)));
  const natives = [];
  const pages = [];
  let rssAfterNative = 0;
  let bare = null;
  for (let round = 0; round < ROUNDS; round++) {
    const once = async () => {
      const n = await nativeRun(host, command);
      console.error(`native: ${JSON.stringify(n)}`);
      natives.push(n);
      rssAfterNative = Math.max(rssAfterNative, peakRssMiB(host.child.pid));
    };
    // The order turns each round, so a change in the machine's load weighs on both.
    if (round % 2 === 0) await once();
    if (!bare) {
      bare = await bareRun(host, profileDir, command);
      console.error(`page, no pane: ${JSON.stringify(bare)}`);
    }
    pages.push(await pageRun(host, profileDir, command));
    if (round % 2 === 1) await once();
  }
  const native = natives[0];
  const inPage = pages[0];
  // A page slower than the output leaves the backlog in the dev host's write queue.
  const rssAfterPage = peakRssMiB(host.child.pid);
  const drops = pages.reduce((a, p) => a + p.dropNotices, 0);
  result({
    key: 'pane',
    what: `${Math.round(TOTAL / 1048576)} MiB printed in a pane (${inPage.renderer || 'unknown'} renderer), typed command to the last line on screen, vs native delivery over the WebSocket`,
    ours: median(pages.map((p) => p.onScreenMs)),
    reference: median(natives.map((n) => n.commandToMarkerMs)),
    unit: 'ms',
    ratios: pages.map((p, i) => p.onScreenMs / natives[i].commandToMarkerMs),
    ratio: 'pane / native',
    fault: drops ? `${drops} drop notices` : '',
  });
  console.log(
    JSON.stringify({
      fileBytes,
      lines: LINES,
      loadAverage: load,
      loadAverageAfter: loadavg().map((x) => Number(x.toFixed(2))),
      native,
      pageNoPane: bare,
      page: inPage,
      devhostPeakRssMiB: { afterNative: rssAfterNative, afterPage: rssAfterPage },
      onScreenOverNative: Number((inPage.onScreenMs / native.commandToMarkerMs).toFixed(2)),
      goalTwiceNative: inPage.onScreenMs <= 2 * native.commandToMarkerMs && inPage.dropNotices === 0 ? 'met' : 'missed',
      chromiumArgs: extraArgs,
      onScreenOverPageDelivery: Number((inPage.onScreenMs / inPage.commandToLastEventMs).toFixed(2)),
    }),
  );
} finally {
  await stopDevhost(host).catch(() => {});
  cleanup();
}
