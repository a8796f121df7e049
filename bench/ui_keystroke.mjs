// Keystroke to screen in a terminal pane against the real core: a local shell
// of vornik-devhost in the built page in headless Chromium, one key pressed at a
// time, each timed three ways inside the page from its key press:
//  - at the WebSocket: the "session-data" message carrying its echo arrives;
//  - in the rows: the terminal has drawn the rows that show it (its render event,
//    whether the DOM renderer or the WebGL one draws);
//  - painted and on screen: the frame that draws that change paints, and is
//    presented. A DOM change is only seen once a frame paints it, so the
//    presentation is what the user sees. A marker element is added as the rows
//    change, so the same frame paints both; its Element Timing entry gives that
//    frame's paint and presentation times.
// The measurement must not change the frame it measures:
//  - the marker sits on the echo's own cell: one far from it (a corner of the
//    window) widens the frame's changed area to the whole window, which the
//    compositor then draws anew (on a software compositor several milliseconds);
//  - the wait for a key's figures is a promise the page settles, not a poll in
//    every animation frame, which would keep the page drawing frames all along
//    as an idle page does not;
//  - each key goes at a random moment within a frame: keys sent right after a
//    wait that ends in a frame all reach the page at the same point of the
//    frame, and their echoes would all wait the same part of a frame.
//
//   node bench/ui_keystroke.mjs build/bin/vornik-devhost [keys]
//
// Prints one JSON line with the medians and the 90th percentiles, each ÷ at
// the WebSocket, and the machine's load. Nothing here asserts a speed.

import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

const devhost = process.argv[2] || process.env.VORNIK_DEVHOST;
if (!devhost) {
  console.error('usage: node bench/ui_keystroke.mjs <path to vornik-devhost> [keys]');
  process.exit(2);
}
const { quick, result } = await import('./result.mjs');
const KEYS = Number(process.argv.slice(3).find((a) => /^\d+$/.test(a)) || (quick() ? 30 : 60));
// `--dom`: a view without WebGL (the DOM renderer), for a side-by-side run.
const extraArgs = process.argv.includes('--dom') ? ['--disable-webgl'] : [];
process.env.VORNIK_DEVHOST = devhost;
const { launchChromium, startDevhost, stopDevhost, withTimeout } = await import('../ui/e2e/harness.mjs');

// Runs in the page before its own scripts: stamps the arrival of every WebSocket
// message and the key presses, and watches the terminal's rows.
function instrument() {
  const probe = { ch: null, base: 0, key: null, ws: null, rows: null, painted: null, screen: null, markId: null, markEl: null, seq: 0, at: null, done: null, settle: null };
  window.__probe = probe;
  // Added as the terminal draws the rows, before the frame that paints them, whether
  // they were drawn in an animation frame or in a task; on the cell the echo is drawn
  // in (found before the key), so the frame's changed area stays what the echo changes.
  const mark = () => {
    const el = document.createElement('div');
    probe.markId = `keystroke-${++probe.seq}`;
    el.setAttribute('elementtiming', probe.markId);
    el.textContent = '.';
    el.style.cssText = `position:fixed;left:${probe.at.x}px;top:${probe.at.y}px;font:8px monospace;line-height:8px;pointer-events:none;z-index:2147483647`;
    document.body.appendChild(el);
    probe.markEl?.remove();
    probe.markEl = el;
    // A frame whose presentation is never reported ends the wait without figures.
    const settle = probe.settle;
    setTimeout(() => settle?.(), 5000);
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.identifier !== probe.markId || probe.screen !== null) continue;
      probe.painted = e.paintTime || e.renderTime;
      probe.screen = e.presentationTime || e.renderTime;
      probe.settle?.();
    }
  }).observe({ type: 'element' });
  const Orig = window.WebSocket;
  const decoder = new TextDecoder();
  window.WebSocket = class extends Orig {
    constructor(...a) {
      super(...a);
      this.addEventListener('message', (e) => {
        if (probe.ch === null || probe.ws !== null) return;
        // Session output comes as JSON text, or raw in a binary message on channel 0.
        let text = null;
        if (typeof e.data === 'string') text = e.data.includes('"session-data"') ? e.data : null;
        else if (e.data instanceof ArrayBuffer && e.data.byteLength >= 8 && new DataView(e.data).getUint32(0) === 0)
          text = decoder.decode(new Uint8Array(e.data, 8));
        if (text !== null && text.includes(probe.ch)) probe.ws = performance.now();
      });
    }
  };
  window.addEventListener('keydown', () => probe.ch !== null && probe.key === null && (probe.key = performance.now()), true);
  const count = (text, ch) => text.split(ch).length - 1;
  // The cursor's row of the pane's terminal, read from its buffer (a WebGL pane has no DOM rows).
  const term = () => document.querySelector('[data-testid="pane"] .xterm-host')?.vornikTerminal;
  const cursorRow = () => {
    const b = term()?.buffer.active;
    return b?.getLine(b.baseY + b.cursorY)?.translateToString(true) ?? '';
  };
  probe.arm = (ch) => {
    Object.assign(probe, { ch, key: null, ws: null, rows: null, painted: null, screen: null, markId: null });
    probe.done = new Promise((resolve) => (probe.settle = resolve));
    probe.base = count(cursorRow(), ch);
    // The cursor's cell, where the echo is drawn.
    const t = term();
    const screen = t.element.querySelector('.xterm-screen').getBoundingClientRect();
    probe.at = { x: screen.left + (t.buffer.active.cursorX * screen.width) / t.cols, y: screen.top + (t.buffer.active.cursorY * screen.height) / t.rows };
    probe.renderer = document.querySelector('[data-testid="pane"] .xterm-host')?.dataset.renderer ?? null;
    probe.drawn?.dispose();
    // The terminal has drawn the rows that show the key (DOM rows or the WebGL canvas).
    probe.drawn = term().onRender(() => {
      if (probe.rows === null && count(cursorRow(), ch) > probe.base) {
        probe.rows = performance.now();
        mark();
      }
    });
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const p90 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * 0.9))] : NaN;
};
const round = (x) => Math.round(x * 10) / 10;
const FRAME_MS = 1000 / 60;

const configDir = mkdtempSync(join(tmpdir(), 'vornik-bench-keys-'));
const profileDir = mkdtempSync(join(tmpdir(), 'vornik-bench-keys-chromium-'));
let host;
let context;
try {
  host = await startDevhost(configDir);
  ({ context } = await launchChromium(profileDir, { viewport: { width: 1280, height: 800 }, extraArgs }));
  const page = context.pages()[0];
  await page.addInitScript(instrument);
  await page.goto(host.url);
  await page.locator('[data-testid="tool-new-local"]').click();
  await page.locator('[data-testid="pane"][data-status="connected"]').waitFor({ timeout: 30000 });
  await page.locator('[data-testid="pane"] textarea').first().focus();
  // Let the shell print its prompt before the first key.
  await page.waitForTimeout(1000);
  const renderer = await page.evaluate(() => document.querySelector('[data-testid="pane"] .xterm-host')?.dataset.renderer ?? null);
  const ws = [];
  const rows = [];
  const painted = [];
  const screen = [];
  const presentedWs = [];
  let unpresented = 0;
  const letters = 'qwertyuiopasdfghjklzxcvbnm';
  for (let i = 0; i < KEYS; i++) {
    const ch = letters[i % letters.length];
    await page.evaluate((c) => window.__probe.arm(c), ch);
    await new Promise((resolve) => setTimeout(resolve, Math.random() * FRAME_MS));
    await page.keyboard.press(ch);
    const r = await withTimeout(
      page.evaluate(async () => {
        await window.__probe.done;
        const p = window.__probe;
        return { key: p.key, ws: p.ws, rows: p.rows, painted: p.painted, screen: p.screen };
      }),
      20000,
      `echo of key ${i}`,
    );
    if (r.rows === null || r.ws === null || r.key === null) throw new Error(`echo of key ${i}: not seen`);
    ws.push(r.ws - r.key);
    rows.push(r.rows - r.key);
    // A frame whose presentation the browser never reported is counted, not guessed.
    if (r.screen === null) unpresented += 1;
    else {
      presentedWs.push(r.ws - r.key);
      painted.push(r.painted - r.key);
      screen.push(r.screen - r.key);
    }
    // Clear the line now and then so it never wraps.
    if (i % 20 === 19) {
      await page.keyboard.press('Control+U');
      await page.waitForTimeout(100);
    }
    await page.waitForTimeout(40);
  }
  console.log(
    JSON.stringify({
      bench: 'ui_keystroke',
      keys: KEYS,
      webSocketMs: { median: round(median(ws)), p90: round(p90(ws)) },
      inRowsMs: { median: round(median(rows)), p90: round(p90(rows)) },
      paintedMs: { median: round(median(painted)), p90: round(p90(painted)) },
      onScreenMs: { median: round(median(screen)), p90: round(p90(screen)) },
      // Where the time after the message goes, key by key: to the paint of the frame
      // that draws the echo (the wait for the next frame included), then to its presentation.
      webSocketToPaintMs: round(median(painted.map((x, i) => x - presentedWs[i]))),
      paintToScreenMs: round(median(screen.map((x, i) => x - painted[i]))),
      inRowsOverWebSocket: Math.round((median(rows) / median(ws)) * 100) / 100,
      onScreenOverWebSocket: Math.round((median(screen) / median(ws)) * 100) / 100,
      // The goal: on screen within one frame (≤ 17 ms) of the echo's arrival.
      onScreenAfterWebSocketMs: round(median(screen.map((x, i) => x - presentedWs[i]))),
      goalOneFrame: median(screen.map((x, i) => x - presentedWs[i])) <= 17 ? 'met' : 'missed',
      renderer,
      chromiumArgs: extraArgs,
      unpresented,
      loadavg: loadavg().map((x) => Math.round(x * 100) / 100),
    }),
  );
  const after = screen.map((x, i) => x - presentedWs[i]);
  result({
    key: 'on-screen',
    what: `keystroke to screen in a pane (${renderer || 'unknown'} renderer), median of ${KEYS} keys, vs its echo at the WebSocket`,
    ours: median(screen),
    reference: median(presentedWs),
    unit: 'ms',
    ratios: screen.map((x, i) => x / presentedWs[i]),
    ratio: 'on screen / at the WebSocket',
    fault: unpresented > KEYS / 2 ? `${unpresented} of ${KEYS} frames never reported as presented` : '',
  });
  result({
    key: 'after-echo',
    what: 'keystroke on screen after its echo reached the WebSocket (median)',
    ours: median(after),
    reference: null,
    unit: 'ms',
  });
} finally {
  await context?.close().catch(() => {});
  await stopDevhost(host);
  rmSync(configDir, { recursive: true, force: true });
  rmSync(profileDir, { recursive: true, force: true });
}
