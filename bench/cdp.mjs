// Debian's Chromium driven over its own DevTools pipe, for the benchmarks whose figure is
// what a page does with a heavy WebSocket stream (desktops, terminal output).
//
// Playwright enables the DevTools network domain in every page it drives, and with it
// Chromium copies each WebSocket message, base64-encoded, into the browser process and on
// to the driver: a 4K desktop's full-screen update (33 MB) then cost the renderer, the
// browser process and Node together about three times the CPU of the page's own work
// (2.1–3.2 s against 0.6–0.9 s on two cores), which no user pays. Here nothing is
// enabled but what is asked for, and only Runtime and Input are used.
//
//   const { browser, page } = await launch(profileDir, { width: 1600, height: 1000 });
//   await page.goto(url); await page.click('[data-testid="x"]');
//   const v = await page.evaluate((a) => a + 1, 41);
//   await browser.close();

import { spawn } from 'node:child_process';
import { CHROMIUM, CHROMIUM_ARGS, withTimeout } from '../ui/e2e/harness.mjs';

class Pipe {
  constructor(child) {
    this.child = child;
    this.id = 0;
    this.pending = new Map();
    this.listeners = [];
    let buf = '';
    child.stdio[4].on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\0')) >= 0) {
        const m = JSON.parse(buf.slice(0, i));
        buf = buf.slice(i + 1);
        if (m.id !== undefined && this.pending.has(m.id)) {
          const [resolve, reject] = this.pending.get(m.id);
          this.pending.delete(m.id);
          if (m.error) reject(new Error(`${m.error.message} ${m.error.data ?? ''}`));
          else resolve(m.result);
        } else if (m.method) {
          for (const l of this.listeners) l(m);
        }
      }
    });
    child.once('exit', () => {
      for (const [, [, reject]] of this.pending) reject(new Error('chromium exited'));
      this.pending.clear();
    });
  }

  send(method, params = {}, sessionId) {
    return new Promise((resolve, reject) => {
      const id = ++this.id;
      this.pending.set(id, [resolve, reject]);
      this.child.stdio[3].write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
    });
  }
}

class Page {
  constructor(pipe, sessionId, stepMs) {
    this.pipe = pipe;
    this.sessionId = sessionId;
    this.stepMs = stepMs;
  }

  send(method, params) {
    return this.pipe.send(method, params, this.sessionId);
  }

  async goto(url) {
    const loaded = this.next('Page.loadEventFired');
    await this.send('Page.navigate', { url });
    await withTimeout(loaded, this.stepMs, `load of ${url}`);
  }

  async reload() {
    const loaded = this.next('Page.loadEventFired');
    await this.send('Page.reload', {});
    await withTimeout(loaded, this.stepMs, 'reload');
  }

  next(method) {
    return new Promise((resolve) => {
      const l = (m) => {
        if (m.method !== method || m.sessionId !== this.sessionId) return;
        this.pipe.listeners.splice(this.pipe.listeners.indexOf(l), 1);
        resolve(m.params);
      };
      this.pipe.listeners.push(l);
    });
  }

  addInitScript(fn, arg) {
    return this.send('Page.addScriptToEvaluateOnNewDocument', { source: `(${fn})(${JSON.stringify(arg ?? null)})` });
  }

  // `fn` runs in the page with `arg` (JSON); its result (awaited) comes back as JSON.
  async evaluate(fn, arg) {
    const r = await this.send('Runtime.evaluate', {
      expression: `(${fn})(${JSON.stringify(arg ?? null)})`,
      awaitPromise: true,
      returnByValue: true,
    });
    if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  // Waits for `selector` (and `hasText` in its text) to be shown; its centre in CSS pixels.
  async waitFor(selector, { hasText } = {}) {
    const end = Date.now() + this.stepMs;
    for (;;) {
      const at = await this.evaluate(
        ([s, t]) => {
          const e = [...document.querySelectorAll(s)].find((n) => !t || (n.textContent || '').includes(t));
          if (!e) return null;
          const r = e.getBoundingClientRect();
          return r.width > 0 && r.height > 0 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null;
        },
        [selector, hasText ?? ''],
      );
      if (at) return at;
      if (Date.now() > end) throw new Error(`${selector}${hasText ? ` with "${hasText}"` : ''} not shown in ${this.stepMs} ms`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async click(selector, opts = {}) {
    const { x, y } = await this.waitFor(selector, opts);
    await this.mouse(x, y, opts.count ?? 1);
  }

  dblclick(selector, opts = {}) {
    return this.click(selector, { ...opts, count: 2 });
  }

  async mouse(x, y, count = 1) {
    await this.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    for (let c = 1; c <= count; c++) {
      await this.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', buttons: 1, clickCount: c });
      await this.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', buttons: 0, clickCount: c });
    }
  }

  focus(selector) {
    return this.evaluate((s) => {
      const e = document.querySelector(s);
      if (!e) throw new Error(`no ${s}`);
      e.focus();
    }, selector);
  }

  // Types `text` into the field at `selector` in place of what it holds.
  async fill(selector, text) {
    await this.click(selector);
    await this.evaluate((s) => document.querySelector(s)?.select?.(), selector);
    await this.send('Input.insertText', { text });
  }

  // One key of the US layout that types a character (a letter or a digit), down and up.
  async press(key) {
    const code = /^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : /^\d$/.test(key) ? `Digit${key}` : key;
    const vk = key.toUpperCase().charCodeAt(0);
    const base = { key, code, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk };
    await this.send('Input.dispatchKeyEvent', { type: 'keyDown', text: key, unmodifiedText: key, ...base });
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
  }

  text(selector) {
    return this.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  }

  // Picks `value` in the <select> at `selector`, as a user's choice does (React hears it).
  select(selector, value) {
    return this.evaluate(
      ([s, v]) => {
        const e = document.querySelector(s);
        if (!e) throw new Error(`no ${s}`);
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(e, v);
        e.dispatchEvent(new Event('change', { bubbles: true }));
      },
      [selector, value],
    );
  }
}

/** Chromium on a profile of its own with one page of `width`×`height` CSS pixels. */
export async function launch(profileDir, { width = 1280, height = 800, stepMs = 30000, extraArgs = [] } = {}) {
  const args = [...CHROMIUM_ARGS, '--remote-debugging-pipe', `--user-data-dir=${profileDir}`, `--window-size=${width},${height}`, ...extraArgs, 'about:blank'];
  // Root has no sandbox to give up; anyone else keeps it.
  const child = spawn(CHROMIUM, process.getuid?.() === 0 ? args : args.filter((a) => a !== '--no-sandbox'), {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
  });
  const pipe = new Pipe(child);
  const browser = {
    close: async () => {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      await pipe.send('Browser.close').catch(() => {});
      await withTimeout(gone, 5000, 'chromium exit').catch(() => child.kill('SIGKILL'));
    },
  };
  try {
    const { targetInfos } = await withTimeout(
      (async () => {
        for (;;) {
          const r = await pipe.send('Target.getTargets');
          if (r.targetInfos.some((t) => t.type === 'page')) return r;
          await new Promise((res) => setTimeout(res, 50));
        }
      })(),
      Math.max(stepMs, 60000),
      'chromium start',
    );
    const target = targetInfos.find((t) => t.type === 'page');
    const { sessionId } = await pipe.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    const page = new Page(pipe, sessionId, stepMs);
    await page.send('Page.enable');
    await page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    return { browser, page };
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
}
