// End to end: what a user sees of the interface on a stock machine, in Debian's Chromium
// against vornik-devhost and Debian's sshd on 127.0.0.1. Every icon is a bundled drawing
// that puts pixels on the screen (no emoji or symbol font needed); the overview's charts
// draw their line in the theme's accent on a dark and then a light theme, at a readable
// size, with units, and end on the gauges' own sample; numbers typed into the tools panel
// and the tasks dialog are refused beside their field, in Russian, before anything runs.

import { chownSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, launchChromium, openSavedServer, shellUser, startDevhost, startSshd, stopDevhost, waitFor, withTimeout } from './harness.mjs';
import { existsSync } from 'node:fs';

const STEP_MS = 30000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();
const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : false;

// The glyphs that had no font on a stock Debian 12.
const FONTLESS = ['🔌', '🖥', '🔑', '🧰', '➕', '📋', '🧾', '🗂', '⏻', '⧉', '▣', '📝', '🗔', '⛶', '⟳'];

/** RGBA rows of a PNG as Chromium writes it (8-bit RGB or RGBA, not interlaced). */
function pngPixels(png) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 4;
  const idat = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString('ascii', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, '8-bit PNG');
      channels = body[9] === 6 ? 4 : body[9] === 2 ? 3 : 0;
      assert.ok(channels, `colour type ${body[9]}`);
    } else if (type === 'IDAT') idat.push(body);
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c;
      const pred = f === 1 ? a : f === 2 ? b : f === 3 ? (a + b) >> 1 : f === 4 ? (Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c) : 0;
      line[i] = (line[i] + pred) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 3; k++) out[(y * width + x) * 4 + k] = line[x * channels + k];
      out[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    prev = line;
  }
  return { width, height, data: out };
}

/** How many pixels of a screenshot differ clearly from its top-left pixel (the background). */
function inkedPixels(png) {
  const { width, height, data } = pngPixels(png);
  let n = 0;
  for (let i = 0; i < width * height; i++) {
    const d = Math.abs(data[i * 4] - data[0]) + Math.abs(data[i * 4 + 1] - data[1]) + Math.abs(data[i * 4 + 2] - data[2]);
    if (d > 60) n++;
  }
  return n;
}

describe('icons, charts and typed numbers against vornik-devhost and sshd', { skip }, () => {
  const dirs = [];
  let sshd;
  let host;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    const sshDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    const configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    dirs.push(sshDir, configDir, profileDir);
    sshd = await startSshd(sshDir);
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1400, height: 900 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await page.locator('[data-testid="workspace"]').waitFor();
    await openSavedServer(page, sshd, 'look-host', shellUser().name);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    if (sshd?.child && sshd.child.exitCode === null) {
      const gone = new Promise((r) => sshd.child.once('exit', r));
      sshd.child.kill('SIGTERM');
      await withTimeout(gone, 5000, 'sshd exit').catch(() => sshd.child.kill('SIGKILL'));
    }
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  const tid = (id) => page.locator(`[data-testid="${id}"]`);
  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-look-${name}.png`) });
  const palette = async (what) => {
    await page.keyboard.press('Control+Shift+KeyP');
    await tid('palette-input').waitFor();
    if (what) {
      await page.keyboard.type(what);
      await page.keyboard.press('Enter');
    }
  };

  /** Every icon shown is a bundled SVG drawing whose screenshot holds ink; no font-less glyph is on the page. */
  async function iconsDraw(where, least) {
    const icons = page.locator('svg.icon:visible');
    const n = await icons.count();
    assert.ok(n >= least, `${where}: ${n} icons drawn, expected at least ${least}`);
    for (let i = 0; i < n; i++) {
      const icon = icons.nth(i);
      const name = await icon.getAttribute('data-icon');
      assert.ok(name, `${where}: icon ${i} is one of the set`);
      assert.ok((await icon.locator('path, circle, rect, line, polyline, polygon, ellipse').count()) > 0, `${where}: ${name} has shapes`);
      const ink = inkedPixels(await icon.screenshot());
      assert.ok(ink >= 4, `${where}: the ${name} icon drew ${ink} pixels`);
    }
    const text = await page.evaluate(() => document.body.innerText);
    for (const g of FONTLESS) assert.ok(!text.includes(g), `${where}: the glyph ${g} is drawn as text`);
  }

  it('draws every icon of the palette, the tab bar, the tool rail and the file panel', async () => {
    await palette();
    await tid('palette-item').first().waitFor();
    const items = await tid('palette-item').count();
    assert.equal(await page.locator('[data-testid="palette-item"] .palette-icon svg.icon').count(), items, 'each palette entry has its drawing');
    await iconsDraw('palette', items);
    await shot('palette');
    await page.keyboard.press('Escape');
    await tid('palette').waitFor({ state: 'detached' });

    await tid('tool-sftp').click();
    await tid('file-panel').waitFor();
    await iconsDraw('tab bar and file panel', 10);
    assert.equal(await tid('tool-detach').locator('svg.icon').count(), 1, 'the detach button is drawn');
    // At its default width every column of the list shows its texts whole (the list scrolls
    // sideways to the last ones rather than cut them).
    await tid('fm-path').locator('button.fm-crumb').first().click();
    await page.locator('[data-testid="fm-remote-list-entry"][data-name="etc"]').waitFor();
    const cut = await page.evaluate(() => {
      const panel = document.querySelector('[data-testid="file-panel"]');
      const out = [];
      for (const row of panel.querySelectorAll('.fm-row')) {
        const cells = [...row.children];
        cells.slice(1).forEach((c, i) => {
          if (c.scrollWidth > c.clientWidth + 1) out.push(`${i + 1}: ${c.textContent} ${c.scrollWidth}/${c.clientWidth}`);
        });
      }
      return { width: panel.getBoundingClientRect().width, cut: out.slice(0, 6) };
    });
    assert.ok(cut.width <= 382, `panel ${cut.width} px`);
    assert.deepEqual(cut.cut, [], 'cells cut in the file panel');
    await shot('file-panel');
    await tid('tool-sftp').click();
  });

  const cpuChart = () => page.locator('[data-testid="mon-chart"]', { hasText: 'Процессор' });

  /** Pixels of the processor chart's canvas near `colour` (#rrggbb) and near black. */
  const chartInk = (colour) =>
    cpuChart()
      .locator('canvas')
      .evaluate((c, hex) => {
        const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
        const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
        let near = 0;
        let black = 0;
        for (let i = 0; i < data.length; i += 4) {
          if (data[i + 3] < 200) continue;
          const d = Math.abs(data[i] - want[0]) + Math.abs(data[i + 1] - want[1]) + Math.abs(data[i + 2] - want[2]);
          if (d < 60) near++;
          if (data[i] + data[i + 1] + data[i + 2] < 60) black++;
        }
        return { near, black, width: c.getBoundingClientRect().width, height: c.getBoundingClientRect().height };
      }, colour);
  const accent = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());

  it('draws the charts in the theme accent at a readable size, follows a theme change, and agrees with the gauges', async () => {
    await page.locator('[data-testid="tool-rail"] button.rail-tool', { hasText: 'Overview' }).first().click();
    await tid('tool-overview').waitFor();
    await waitFor(() => page.locator('[data-testid="mon-chart"] canvas').count(), (n) => n >= 6, 'six charts');
    await cpuChart().locator('[data-testid="mon-chart-value"]').waitFor();
    await iconsDraw('overview', 2);

    const dark = await accent();
    assert.match(dark, /^#[0-9a-f]{6}$/);
    const first = await waitFor(() => chartInk(dark), (r) => r.near >= 6, 'the line in the dark accent');
    assert.equal(first.black, 0, 'no black line on the dark theme');
    assert.ok(first.height >= 100 && first.width >= 260, `chart drawn ${first.width}×${first.height}`);

    // Each figure carries its unit.
    for (const title of ['Процессор', 'Память']) {
      const v = await page.locator('[data-testid="mon-chart"]', { hasText: title }).locator('[data-testid="mon-chart-value"]').textContent();
      assert.match(v, /^\d+%$/, title);
    }
    await waitFor(() => page.locator('[data-testid="mon-chart"]', { hasText: 'Сеть, приём' }).locator('[data-testid="mon-chart-value"]').count(), (n) => n === 1, 'a network rate');
    assert.match(await page.locator('[data-testid="mon-chart"]', { hasText: 'Сеть, приём' }).locator('[data-testid="mon-chart-value"]').textContent(), /^\d+(\.\d)? (Б|КБ|МБ|ГБ)\/с$/);

    // The CPU ring and the CPU chart show one sample, read after read.
    for (let i = 0; i < 8; i++) {
      const pair = await page.evaluate(() => {
        const ring = [...document.querySelectorAll('[data-testid="mon-ring"]')].find((r) => r.textContent.includes('CPU'));
        const chart = [...document.querySelectorAll('[data-testid="mon-chart"]')].find((c) => c.textContent.startsWith('Процессор'));
        return [ring?.querySelector('text')?.textContent, chart?.querySelector('[data-testid="mon-chart-value"]')?.textContent];
      });
      assert.equal(pair[1], pair[0], 'the CPU chart ends on the ring\'s value');
      await page.waitForTimeout(1000);
    }
    await shot('overview-dark');

    await palette('Настройки');
    await tid('s-theme').selectOption('Solarized Light');
    await tid('s-done').click();
    const light = await waitFor(accent, (a) => a !== dark, 'the light theme applied');
    await waitFor(() => chartInk(light), (r) => r.near >= 6, 'the line in the light accent');
    await shot('overview-light');
    await palette('Настройки');
    await tid('s-theme').selectOption('GitHub Dark');
    await tid('s-done').click();
    await waitFor(accent, (a) => a === dark, 'the dark theme back');
  });

  it('lists the settings sections and opens a password form under the section that asked for it', async () => {
    await palette('Настройки');
    await tid('s-nav').waitFor();
    assert.ok((await tid('s-nav').locator('button').count()) >= 8, 'a section list');
    await tid('s-nav-s-sec-security').click();
    await tid('s-vault-enable').click();
    await tid('s-password-form').waitFor();
    const order = await page.evaluate(() => {
      const all = [...document.querySelectorAll('[data-testid="s-body"] *')];
      const at = (el) => all.indexOf(el);
      const titles = [...document.querySelectorAll('[data-testid="s-body"] .section-title')];
      const backup = titles.find((t) => t.textContent === 'Резервная копия');
      return { form: at(document.querySelector('[data-testid="s-password-form"]')), vault: at(document.querySelector('[data-testid="s-vault-enable"]')), backup: at(backup) };
    });
    assert.ok(order.vault < order.form && order.form < order.backup, `the master-password form lies in its own section: ${JSON.stringify(order)}`);
    await shot('settings-vault');
    await tid('s-done').click();
  });

  it('keeps the database form in its column after a refusal, which names the closed port', async () => {
    await page.locator('[data-testid="tool-rail"] button.rail-tool', { hasText: 'Databases' }).first().click();
    await tid('db-kind').selectOption('postgres');
    await tid('db-host').fill('127.0.0.1');
    await tid('db-port').fill('1');
    await tid('db-user').fill('postgres');
    await tid('db-connect').click();
    const error = await tid('db-error').textContent();
    assert.doesNotMatch(error, /server closed the connection/);
    assert.match(error, /127\.0\.0\.1/);
    const box = await page.evaluate(() => {
      const f = document.querySelector('.db-form').getBoundingClientRect();
      const t = document.querySelector('[data-testid="tool-databases"]').getBoundingClientRect();
      return { width: f.width, right: f.right, toolRight: t.right };
    });
    assert.ok(box.width <= 421 && box.right <= box.toolRight, `the form stays in its column: ${JSON.stringify(box)}`);
    await shot('db-refused');
    await page.locator('[data-testid="tool-rail"] button.rail-tool', { hasText: 'Terminal' }).first().click();
  });

  it('edits a file in the theme\'s colours, finds in it, names its server and refreshes the file list on save', async () => {
    const home = shellUser().home;
    const file = join(home, 'look-note.txt');
    writeFileSync(file, 'hello world');
    const owner = statSync(home);
    chownSync(file, owner.uid, owner.gid);
    dirs.push(file);
    await tid('tool-sftp').click();
    await tid('file-panel').waitFor();
    await tid('fm-home').click();
    const entry = page.locator('[data-testid="fm-remote-list-entry"][data-name="look-note.txt"]');
    await entry.waitFor();
    assert.match(await entry.textContent(), /11 Б/);
    await entry.dblclick();
    const ed = page.locator(`[data-testid="editor-tab"][data-path="${file}"]`);
    await ed.locator('.cm-content').waitFor();
    assert.match(await tid('tab').filter({ hasText: 'look-note.txt' }).textContent(), /look-note\.txt \(look-host\)/);
    assert.match(await ed.locator('[data-testid="editor-server"]').textContent(), /look-host/);
    // The editor is drawn in the page's background, not a white box on the dark theme.
    const colours = await ed.locator('.cm-editor').evaluate((el) => [getComputedStyle(el).backgroundColor, getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()]);
    assert.notEqual(colours[0], 'rgb(255, 255, 255)');
    await ed.locator('.cm-content').click();
    await page.keyboard.press('Control+f');
    await ed.locator('.cm-search input[name="search"]').waitFor();
    assert.match(await ed.locator('.cm-search').textContent(), /далее/);
    await page.keyboard.type('world');
    await page.keyboard.press('Enter');
    await waitFor(() => ed.locator('.cm-searchMatch').count(), (n) => n >= 1, 'a match marked');
    await page.keyboard.press('Escape');
    await ed.locator('.cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' and more words');
    await page.keyboard.press('Control+s');
    await waitFor(() => ed.locator('[data-testid="editor-save-state"]').getAttribute('data-state'), (s) => s === 'saved', 'saved');
    await shot('editor-dark');
    await tid('tab').filter({ hasText: 'look-host' }).filter({ hasNotText: 'look-note' }).first().click();
    await waitFor(() => entry.textContent(), (t) => /26 Б/.test(t), 'the list shows the saved size');
    await tid('tool-sftp').click();
  });

  it('refuses a port with a letter in it beside the field and runs nothing', async () => {
    await palette('Утилиты');
    await tid('tools-panel').waitFor();
    await tid('tools-pick-port').click();
    await tid('tools-port').fill('8O80');
    assert.equal(await tid('tools-port-error').textContent(), 'Укажите порт от 1 до 65535');
    assert.equal(await tid('tools-run').isDisabled(), true);
    assert.equal(await tid('tools-result').count(), 0);
    await tid('tools-port').fill(String(sshd.port));
    assert.equal(await tid('tools-port-error').count(), 0);
    await tid('tools-run').click();
    await tid('tools-verdict').filter({ hasText: 'открыт' }).waitFor();
    await tid('tools-pick-trace').click();
    await tid('tools-hops').fill('300');
    assert.equal(await tid('tools-hops-error').textContent(), 'Укажите число узлов от 1 до 30');
    await shot('tools-port');
  });

  it('refuses 2.5 retries beside the field and does not save the task', async () => {
    const dialog = () => tid('tasks-dialog');
    await page.evaluate(() => window.dispatchEvent(new Event('vornik:open-tasks')));
    await dialog().waitFor();
    await dialog().locator('[data-testid="task-new"]').click();
    await dialog().locator('[data-testid="task-name"]').fill('Повторы');
    await dialog().locator('[data-testid="task-server-pick"][data-server="look-host"]').check();
    await dialog().locator('[data-testid="step-kind"]').selectOption('command');
    await dialog().locator('[data-testid="step-add"]').click();
    const step = dialog().locator('[data-testid="task-step-edit"]').first();
    await step.locator('[data-testid="step-command"]').fill('true');
    await step.locator('[data-testid="step-retries"]').fill('2.5');
    assert.equal(await step.locator('[data-testid="step-retries-error"]').textContent(), 'Укажите число повторов от 0 до 10');
    await dialog().locator('[data-testid="task-save"]').click();
    await dialog().locator('[data-testid="tasks-note"]', { hasText: 'Исправьте отмеченные поля' }).waitFor();
    assert.equal(await dialog().locator('[data-testid="task-entry"]').count(), 0, 'nothing saved');
    assert.doesNotMatch(await dialog().textContent(), /invalid|expected|error/i);
    await shot('tasks-retries');
    await step.locator('[data-testid="step-retries"]').fill('2');
    await dialog().locator('[data-testid="task-save"]').click();
    await dialog().locator('[data-testid="task-entry"]', { hasText: 'Повторы' }).waitFor();
    assert.deepEqual(pageErrors, []);
  });
});
