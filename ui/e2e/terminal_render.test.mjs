// End-to-end: what draws a terminal pane. Headless Chromium here has no GPU: its
// WebGL2 is SwiftShader, a software rasteriser, and there the pane is drawn by the DOM
// renderer, as it is where the view has no WebGL at all. Where the view has WebGL on
// a GPU the pane is drawn by xterm's WebGL renderer into a canvas, and once that
// context is lost the DOM renderer takes over with the text kept: for that the page
// is shown a GPU (see GPU_VIEW), while SwiftShader still does the drawing.
// The real core behind vornik-devhost, a local /bin/sh.

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { DEVHOST, STEP_MS, launchChromium, paneText, startDevhost, stopDevhost } from './harness.mjs';

const OUT = process.env.VORNIK_E2E_OUT || tmpdir();

// Run in the page before its scripts: WebGL2 contexts report a GPU's name and are
// given even when asked to fail on a performance caveat, as on a machine with a GPU.
function GPU_VIEW() {
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, attrs) {
    if (kind === 'webgl2' && attrs && attrs.failIfMajorPerformanceCaveat) attrs = { ...attrs, failIfMajorPerformanceCaveat: false };
    return getContext.call(this, kind, attrs);
  };
  const getParameter = WebGL2RenderingContext.prototype.getParameter;
  WebGL2RenderingContext.prototype.getParameter = function (p) {
    return p === 0x9246 ? 'ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)' : getParameter.call(this, p);
  };
}

describe('the pane renderer', { skip: !DEVHOST && 'VORNIK_DEVHOST is not set' }, () => {
  const dirs = [];
  const made = (prefix) => {
    const d = mkdtempSync(join(tmpdir(), prefix));
    dirs.push(d);
    return d;
  };
  const hosts = [];
  after(async () => {
    for (const h of hosts) await stopDevhost(h);
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  /** A dev host with a local /bin/sh, and Chromium with `extraArgs` showing its page with one local terminal tab. */
  async function openPane(extraArgs, initScript) {
    const configDir = made('vornik-e2e-render-config-');
    writeFileSync(join(configDir, 'settings.json'), JSON.stringify({ localShell: '/bin/sh' }));
    const host = await startDevhost(configDir);
    hosts.push(host);
    const { context, page } = await launchChromium(made('vornik-e2e-render-chromium-'), { viewport: { width: 1100, height: 700 }, extraArgs });
    if (initScript) await context.addInitScript(initScript);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
    await page.locator('[data-testid="tool-new-local"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
    await page.waitForFunction(() => /[$#]\s*$/.test(window.__paneText('[data-testid="pane"]')), null, { timeout: STEP_MS });
    return { context, page, errors };
  }

  const type = async (page, line, expect) => {
    await page.locator('[data-testid="pane"] textarea').first().focus();
    await page.keyboard.type(line);
    await page.keyboard.press('Enter');
    await page.waitForFunction((re) => new RegExp(re).test(window.__paneText('[data-testid="pane"]')), expect, { timeout: STEP_MS });
  };
  const renderer = (page) => page.locator('[data-testid="pane"] .xterm-host').first().getAttribute('data-renderer');
  // The DOM renderer's rows, which only it makes.
  const domRows = (page) => page.evaluate(() => document.querySelector('[data-testid="pane"] .xterm-rows')?.textContent ?? null);

  it('draws with WebGL where the view has it on a GPU, and with the DOM once the context is lost, text kept', async () => {
    const { context, page, errors } = await openPane([], GPU_VIEW);
    try {
      assert.equal(await renderer(page), 'webgl');
      assert.equal(await domRows(page), null, 'no DOM rows beside the canvas');
      assert.equal(
        await page.evaluate(() => [...document.querySelectorAll('[data-testid="pane"] .xterm-screen canvas')].some((c) => !!c.getContext('webgl2'))),
        true,
      );
      await type(page, 'echo drawn-$((6*7))', 'drawn-42');
      await page.screenshot({ path: join(OUT, 'vornik-e2e-render-webgl.png') });
      // The GPU goes (a reset, too many contexts): the renderer hands over to the DOM.
      await page.evaluate(() => {
        for (const c of document.querySelectorAll('[data-testid="pane"] .xterm-screen canvas')) c.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext();
      });
      await page.waitForFunction(() => document.querySelector('[data-testid="pane"] .xterm-host')?.dataset.renderer === 'dom', null, { timeout: STEP_MS });
      await page.waitForFunction(() => document.querySelector('[data-testid="pane"] .xterm-rows')?.textContent?.includes('drawn-42'), null, { timeout: STEP_MS });
      await type(page, 'echo after-loss-$((6*7))', 'after-loss-42');
      await page.waitForFunction(() => document.querySelector('[data-testid="pane"] .xterm-rows')?.textContent?.includes('after-loss-42'), null, { timeout: STEP_MS });
      await page.screenshot({ path: join(OUT, 'vornik-e2e-render-lost.png') });
      assert.deepEqual(errors, []);
    } finally {
      await context.close().catch(() => {});
    }
  });

  it('takes a large print of multi-byte lines whole and in order, its scroll area following to the end', async () => {
    // Headless Chromium's WebGL is a software rasteriser: the DOM renderer draws, as for a user here.
    const { context, page, errors } = await openPane([]);
    try {
      const LINES = 30000;
      const line = (n) => `${String(n).padStart(6, '0')} строка 🙂 ✓ ${'·'.repeat(n % 17)}`;
      const file = join(made('vornik-e2e-render-print-'), 'lines.txt');
      writeFileSync(file, Array.from({ length: LINES }, (_, i) => line(i + 1)).join('\n') + '\n');
      await type(page, `cat ${file}; echo printed-$((6*7))`, 'printed-42\\s*\\S*\\s*$');
      const rows = await page.evaluate(() => {
        const b = document.querySelector('[data-testid="pane"] .xterm-host').vornikTerminal.buffer.active;
        const out = [];
        for (let y = 0; y < b.length; y++) out.push(b.getLine(y)?.translateToString(true) ?? '');
        return out;
      });
      const last = rows.findLastIndex((r) => r.startsWith(String(LINES).padStart(6, '0')));
      assert.ok(last > 8000, `the last line is in the buffer (row ${last})`);
      // What the history keeps of the print: every line, in order, each character whole.
      const kept = rows.slice(0, last + 1).filter((r) => /^\d{6} /.test(r));
      assert.ok(kept.length > 8000, `${kept.length} lines kept`);
      const first = Number(kept[0].slice(0, 6));
      assert.deepEqual(kept, Array.from({ length: kept.length }, (_, i) => line(first + i)));
      // The scroll area was kept up with the print: a turn of the wheel moves the view a few
      // lines up from the end, not from where the area stood before the print.
      const box = await page.locator('[data-testid="pane"] .xterm-screen').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -200);
      await page.waitForFunction(() => {
        const b = document.querySelector('[data-testid="pane"] .xterm-host').vornikTerminal.buffer.active;
        return b.viewportY < b.baseY;
      }, null, { timeout: STEP_MS });
      const up = await page.evaluate(() => {
        const b = document.querySelector('[data-testid="pane"] .xterm-host').vornikTerminal.buffer.active;
        return b.baseY - b.viewportY;
      });
      assert.ok(up >= 1 && up <= 40, `the wheel moved the view ${up} lines up`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close().catch(() => {});
    }
  });

  it('keeps the last lines of a long plain print in its history, in order, and what follows in its colours', async () => {
    const { context, page, errors } = await openPane([]);
    try {
      // A page that is held up now and then falls behind such a print, and the lines its
      // history cannot keep are left out (jump.ts): what it does keep must be just as a full
      // parse keeps it.
      const LINES = 200000;
      const DOTS = '.'.repeat(50);
      await page.locator('[data-testid="pane"] textarea').first().focus();
      await page.keyboard.type(`seq -f '%.0f ${DOTS}' 1 ${LINES}; printf '\\033[31mred-%s\\033[0m\\n' $((6*7))`);
      await page.keyboard.press('Enter');
      const done = () => /red-42\s*\S*\s*$/.test(window.__paneText('[data-testid="pane"]'));
      for (let i = 0; i < 100 && !(await page.evaluate(done)); i++) {
        await page.evaluate(() => {
          const t = performance.now();
          while (performance.now() - t < 200);
        });
      }
      await page.waitForFunction(done, null, { timeout: STEP_MS });
      const seen = await page.evaluate(() => {
        const term = document.querySelector('[data-testid="pane"] .xterm-host').vornikTerminal;
        const b = term.buffer.active;
        const rows = [];
        for (let y = 0; y < b.length; y++) rows.push(b.getLine(y)?.translateToString(true) ?? '');
        const redRow = rows.findIndex((r) => r.startsWith('red-42'));
        const cell = b.getLine(redRow)?.getCell(0);
        return { rows, redRow, red: cell ? [cell.isFgPalette(), cell.getFgColor()] : null, length: b.length, capacity: term.options.scrollback + term.rows };
      });
      assert.equal(seen.length, seen.capacity, 'the history is full');
      assert.ok(seen.redRow > 0, 'the coloured line is there');
      assert.deepEqual(seen.red, [true, 1], 'in red');
      // Every row above it is a numbered line, one after another, up to the last.
      const lines = seen.rows.slice(0, seen.redRow);
      assert.equal(lines.at(-1), `${LINES} ${DOTS}`);
      const first = Number(lines[0].split(' ')[0]);
      assert.deepEqual(lines, Array.from({ length: lines.length }, (_, i) => `${first + i} ${DOTS}`));
      assert.deepEqual(errors, []);
    } finally {
      await context.close().catch(() => {});
    }
  });

  for (const [what, args] of [
    ['only from a software rasteriser', []],
    ['not at all', ['--disable-webgl']],
  ]) {
  it(`draws with the DOM where the view has WebGL ${what}`, async () => {
    const { context, page, errors } = await openPane(args);
    try {
      assert.equal(await renderer(page), 'dom');
      assert.equal(await page.locator('[data-testid="pane"] .xterm-screen canvas').count(), 0, 'no WebGL canvas');
      await type(page, 'echo plain-$((6*7))', 'plain-42');
      // The rows are drawn in the frame after the text is parsed.
      await page.waitForFunction(() => document.querySelector('[data-testid="pane"] .xterm-rows')?.textContent?.includes('plain-42'), null, { timeout: STEP_MS });
      assert.match(await domRows(page), /plain-42/);
      assert.match(await paneText(page), /plain-42/);
      await page.screenshot({ path: join(OUT, `vornik-e2e-render-dom-${args.length ? 'nowebgl' : 'software'}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await context.close().catch(() => {});
    }
  });
  }
});
