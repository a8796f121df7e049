// What a new user meets first, in Debian's Chromium against a stand-in native
// side (fake_native.mjs): splitting panes, the palette and list actions, the
// dialogs and the keyboard focus, the server rail, the server form's checks,
// the terminal's keys and cell widths, the texts and the looks. Every step is
// taken the way a user takes it (keys, clicks, drags); every wait is bounded.

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DIST, STEP_MS, launchChromium, paneText, serveDist, waitFor } from './harness.mjs';
import { fakeNative } from './fake_native.mjs';

const OUT = process.env.VORNIK_E2E_OUT || tmpdir();
const LONG_GROUP = 'Очень длинное название группы серверов, которое никак не помещается в одну строку списка';
const skip = !existsSync(join(DIST, 'index.html')) ? 'ui/dist is not built' : !existsSync(CHROMIUM) ? 'no chromium' : false;

describe('first use of the interface against a stand-in native side', { skip }, () => {
  let server;
  let context;
  let page;
  let native;
  let profileDir;
  const pageErrors = [];
  // What the stand-in answers differently from its defaults, changed by the steps.
  const answers = { refuseOpen: null, vaultEnable: null };
  const servers = [
    { id: 'srv-1', name: 'loopback', host: '127.0.0.1', port: 22, username: 'tester', connection: 'ssh' },
    { id: 'srv-2', name: 'db', host: '127.0.0.2', port: 22, username: 'tester', connection: 'ssh', group: LONG_GROUP },
  ];

  const handle = (m, { reply, emit, state }) => {
    const a = m.args ?? {};
    switch (m.cmd) {
      case 'session_open_ssh':
        if (!answers.refuseOpen) return false;
        reply(false, answers.refuseOpen);
        return true;
      case 'servers_save':
        reply(true, 'srv-new');
        return true;
      case 'vault_enable':
        reply(true, answers.vaultEnable ?? { ok: true });
        return true;
      case 'action_log_list':
        reply(true, [
          { seq: 1, t: '2026-12-15T10:00:00Z', action: 'app.start', actor: { user: 'tester', machine: 'box' }, detail: { version: '1.5.4', policy: { forbidLocalTerminal: false, locked: [] } } },
          { seq: 2, t: '2026-12-15T10:01:00Z', action: 'ssh.connect', actor: { user: 'tester', machine: 'box' }, server: { name: 'loopback', host: '127.0.0.1', user: 'tester', port: 22 }, detail: {} },
        ]);
        return true;
      case 'action_log_status':
        reply(true, { enabled: true, dir: '/tmp/cfg/logs', writeFailed: 0 });
        return true;
      case 'action_log_verify':
        reply(true, { ok: true, count: 15, files: 1 });
        return true;
      case 'localfs_list':
        // Only bash is installed on this stand-in machine.
        if (a.path === '/bin' || a.path === '/usr/bin') reply(true, { path: a.path, entries: [{ name: 'bash', type: 'file', size: 1, mtime: 0 }] });
        else reply(false, 'нет такой папки');
        return true;
      default:
        void emit;
        void state;
        return false;
    }
  };

  before(async () => {
    server = await serveDist();
    profileDir = mkdtempSync(join(tmpdir(), 'vornik-ui-first-'));
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1280, height: 800 } }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.routeWebSocket(/\/ws/, (ws) => {
      native = fakeNative(ws, { servers, handle });
    });
    await page.goto(`http://127.0.0.1:${server.address().port}/?token=x`);
    await page.locator('[data-testid="rail-server"]').first().waitFor();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await new Promise((r) => (server ? server.close(r) : r()));
    if (profileDir) rmSync(profileDir, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-first-${name}.png`) });
  const rect = (sel, i = 0) =>
    page.evaluate(
      ([sel, i]) => {
        const el = document.querySelectorAll(sel)[i];
        if (!el) return null;
        const r = el.getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom };
      },
      [sel, i],
    );
  const near = (a, b, what, tol = 1.5) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} against ${b}`);
  const written = (sid) => native.count('session_write').filter((c) => c.args.id === sid).map((c) => c.args.data).join('');
  const waitWritten = (sid, text) => waitFor(async () => written(sid), (w) => w.includes(text), `"${JSON.stringify(text)}" written to ${sid}`);
  const activeSession = () => page.locator('[data-testid="tab-body"]:visible [data-testid="pane"].active').getAttribute('data-session');
  const focusInside = (testId) => page.evaluate((id) => !!document.querySelector(`[data-testid="${id}"]`)?.contains(document.activeElement), testId);
  const pressPalette = async (query) => {
    await page.keyboard.press('Control+Shift+KeyP');
    await page.locator('[data-testid="palette-input"]').waitFor();
    if (query) {
      await page.keyboard.type(query);
      await page.keyboard.press('Enter');
    }
  };
  const showRail = async () => {
    const expand = page.locator('[data-testid="rail-expand"]');
    if (await expand.count()) await expand.click();
    await page.locator('[data-testid="rail-list"]').waitFor();
  };
  /** Opens a server from the rail the way a user does and trusts its key; gives the new session id. */
  const openServer = async (name) => {
    await showRail();
    const before = native.count('session_hostkey_respond').length;
    await page.locator('[data-testid="rail-server"]', { hasText: name }).dblclick();
    await page.locator('[data-testid="hostkey-accept"]').click();
    await waitFor(async () => native.count('session_hostkey_respond').length, (n) => n > before, 'host key answered');
    await page.locator('[data-testid="tab-body"]:visible [data-testid="pane"].active[data-status="connected"]').waitFor();
    return activeSession();
  };
  const closeAllTabs = async () => {
    const tabs = () => page.locator('[data-testid="tab-close"]').count();
    for (let n = await tabs(); n > 0; n = await tabs()) {
      // A tab with a live SSH session asks before it closes: yes. The tab goes only once
      // the answer is back: until then the next round would click the same, leaving button.
      native.answerDialogs([true]);
      await page.locator('[data-testid="tab-close"]').first().click();
      await waitFor(tabs, (left) => left < n, 'the tab closed');
    }
    await page.locator('[data-testid="empty-work"]').waitFor();
  };

  it('a side-by-side split fills its area and its divider drags, at 1280x800 and at 900x560', async () => {
    await page.locator('[data-testid="tool-new-local"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
    await page.locator('[data-testid="tool-split-row"]').click();
    await page.locator('[data-testid="split-local"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').nth(1).waitFor();
    const second = await page.locator('[data-testid="pane"]').nth(1).getAttribute('data-session');

    const check = async (size) => {
      const area = await rect('[data-testid="tab-body"]');
      const split = await rect('[data-testid="split"]');
      const divider = await rect('[data-testid="split-divider"]');
      const tabbar = await rect('[data-testid="tab-bar"]');
      const status = await rect('[data-testid="status-bar"]');
      near(split.h, area.h, `${size.width}x${size.height}: the split's height fills the tab`);
      near(split.w, area.w, `${size.width}x${size.height}: the split's width fills the tab`);
      assert.ok(split.right <= size.width + 0.5, `${size.width}x${size.height}: the split ends at ${split.right}, inside the window`);
      near(divider.h, split.h, `${size.width}x${size.height}: the divider runs the split's full height`);
      assert.ok(divider.w >= 3, `${size.width}x${size.height}: the divider is ${divider.w} px wide`);
      for (const i of [0, 1]) {
        const pane = await rect('[data-testid="pane"]', i);
        near(pane.h, split.h, `${size.width}x${size.height}: pane ${i} height`);
        assert.ok(pane.y >= tabbar.bottom - 0.5 && pane.bottom <= status.y + 0.5, `${size.width}x${size.height}: pane ${i} stays between the tab bar and the status bar`);
      }
      assert.ok(status.bottom <= size.height + 0.5, `${size.width}x${size.height}: the status bar is on screen`);
      // Drag the divider to 30 % and then to 65 % of the split.
      for (const share of [0.3, 0.65]) {
        const d = await rect('[data-testid="split-divider"]');
        await page.mouse.move(d.x + d.w / 2, d.y + d.h / 2);
        await page.mouse.down();
        await page.mouse.move(split.x + split.w * share, d.y + d.h / 2, { steps: 5 });
        await page.mouse.up();
        const first = await rect('[data-testid="pane"]', 0);
        near(first.w / split.w, share, `${size.width}x${size.height}: the first pane's share after dragging`, 0.03);
      }
    };
    await check({ width: 1280, height: 800 });
    await shot('split-1280');
    // A taller window gives the terminals more rows.
    const rowsNow = () => {
      const r = native.count('session_resize').filter((c) => c.args.p?.id === second).map((c) => c.args.p.rows);
      return r.length ? r[r.length - 1] : null;
    };
    const before = rowsNow() ?? 0;
    await page.setViewportSize({ width: 1280, height: 1000 });
    await waitFor(async () => rowsNow(), (r) => r !== null && r > before, 'more rows after the window grew');
    await page.setViewportSize({ width: 900, height: 560 });
    await check({ width: 900, height: 560 });
    await shot('split-900');
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('the broadcast button shows for a tab of two panes, not for two tabs of one pane', async () => {
    assert.equal(await page.locator('[data-testid="tool-broadcast"]').count(), 1);
    await page.locator('[data-testid="tool-new-local"]').click();
    await page.locator('[data-testid="tab"]').nth(1).waitFor();
    assert.equal(await page.locator('[data-testid="tool-broadcast"]').count(), 0);
    await closeAllTabs();
  });

  it('the palette and the list menu open the key generator, the profiles and the network tools', async () => {
    await pressPalette('Генерация ключей');
    await page.locator('[data-testid="keygen-dialog"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="keygen-dialog"]').waitFor({ state: 'detached' });
    await pressPalette('Профили рабочего');
    await page.locator('[data-testid="profiles-dialog"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="profiles-dialog"]').waitFor({ state: 'detached' });
    await pressPalette('Утилиты');
    await page.locator('[data-testid="tools-tab"]').waitFor();
    assert.equal(await page.locator('[data-testid="tab"]').first().textContent(), 'Утилиты×');
    await closeAllTabs();
    await page.locator('[data-testid="rail-list"]').click({ button: 'right', position: { x: 20, y: 200 } });
    await page.locator('[data-testid="context-menu"]').getByText('Профили рабочего пространства…').click();
    await page.locator('[data-testid="profiles-dialog"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="profiles-dialog"]').waitFor({ state: 'detached' });
  });

  it('dialogs take the focus, keep Tab inside, close on Escape and give the focus back', async () => {
    await page.locator('[data-testid="rail-add"]').click();
    await page.locator('[data-testid="server-form"]').waitFor();
    assert.ok(await focusInside('server-form'), 'the form has the focus');
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab');
      assert.ok(await focusInside('server-form'), `the focus left the form after ${i + 1} presses`);
    }
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="server-form"]').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'rail-add');

    await page.keyboard.press('Control+Comma');
    await page.locator('[data-testid="settings"]').waitFor();
    assert.ok(await focusInside('settings'), 'the settings have the focus');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="settings"]').waitFor({ state: 'detached' });

    await pressPalette('Журнал действий');
    await page.locator('[data-testid="action-log"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="action-log"]').waitFor({ state: 'detached' });

    // Escape on the host-key question refuses the key.
    await page.locator('[data-testid="rail-server"]', { hasText: 'loopback' }).dblclick();
    await page.locator('[data-testid="hostkey-dialog"]').waitFor();
    assert.ok(await focusInside('hostkey-dialog'), 'the host-key question has the focus');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="hostkey-dialog"]').waitFor({ state: 'detached' });
    assert.equal(native.count('session_hostkey_respond').at(-1).args.accept, false);
    await closeAllTabs();
  });

  it('the server rail folds when a connection opens, unfolds, resizes and gives the terminal the room', async () => {
    const sid = await openServer('loopback');
    assert.ok(sid);
    await page.locator('[data-testid="server-rail"][data-collapsed="1"]').waitFor();
    const folded = await rect('[data-testid="tab-body"][style*="flex"] [data-testid="pane"]');
    await page.locator('[data-testid="rail-expand"]').click();
    const rail = await rect('[data-testid="server-rail"]');
    near(rail.w, 270, 'the rail opens at its set width');
    const open = await rect('[data-testid="tab-body"][style*="flex"] [data-testid="pane"]');
    assert.ok(folded.w > open.w + 200, `the folded rail leaves the terminal ${folded.w} px against ${open.w}`);
    const handle = await rect('[data-testid="rail-resize"]');
    await page.mouse.move(handle.x + handle.w / 2, handle.y + 100);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.w / 2 + 80, handle.y + 100, { steps: 4 });
    await page.mouse.up();
    near((await rect('[data-testid="server-rail"]')).w, 350, 'the rail after dragging its edge', 3);
    await waitFor(async () => native.count('settings_set').map((c) => c.args.patch?.sidebarWidth).filter(Boolean), (w) => w.length > 0, 'the width saved in the settings');
    await page.locator('[data-testid="rail-collapse"]').click();
    await page.locator('[data-testid="rail-expand"]').waitFor();
    await closeAllTabs();
  });

  it('typing reaches the terminal after connecting, after the palette closes and after a native dialog', async () => {
    const sid = await openServer('loopback');
    await page.keyboard.type('echo a');
    await page.keyboard.press('Enter');
    await waitWritten(sid, 'echo a\r');
    await pressPalette('');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="palette"]').waitFor({ state: 'detached' });
    await page.keyboard.type('echo b');
    await waitWritten(sid, 'echo b');
    await page.keyboard.press('Enter');
    // "Удалить" asks through a native dialog; the stand-in answers "no".
    await showRail();
    await page.locator('[data-testid="rail-server"]', { hasText: 'db' }).click({ button: 'right' });
    const asked = native.count('plugin:dialog|message').length;
    await page.locator('[data-testid="context-menu"]').getByText('Удалить', { exact: true }).click();
    await waitFor(async () => native.count('plugin:dialog|message').length, (n) => n > asked, 'the question asked');
    await page.keyboard.type('echo c');
    await waitWritten(sid, 'echo c');
    await page.keyboard.press('Enter');
  });

  it('wide characters take two cells, as the server counts them', async () => {
    const sid = await activeSession();
    const before = written(sid).length;
    // The cursor position report tells where the cursor stands after an emoji and a bar.
    native.emit('session-data', { id: sid, data: '\r\n😀|\x1b[6n' });
    const reply = await waitFor(async () => written(sid).slice(before), (w) => /\x1b\[\d+;\d+R/.test(w), 'the position report');
    assert.equal(Number(/\x1b\[\d+;(\d+)R/.exec(reply)[1]), 4);
  });

  it('Ctrl+F opens the terminal search only while the shortcut table says so', async () => {
    await page.keyboard.press('Control+KeyF');
    await page.locator('.term-search input').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.term-search').waitFor({ state: 'detached' });
    const sid = await activeSession();
    await page.keyboard.press('Control+Comma');
    await page.locator('[data-testid="s-shortcut"][data-id="terminal-search"] button').first().click();
    await page.keyboard.press('Control+Shift+KeyG');
    await page.locator('[data-testid="s-shortcut"][data-id="terminal-search"]', { hasText: 'Ctrl+Shift+G' }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="settings"]').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+KeyF');
    await waitWritten(sid, '\x06');
    assert.equal(await page.locator('.term-search').count(), 0);
    await page.keyboard.press('Control+Shift+KeyG');
    await page.locator('.term-search input').waitFor();
    await page.keyboard.press('Escape');
  });

  it("the rail's dot follows the connection: gone on close, red on a failed reconnect, green again", async () => {
    await showRail();
    const dot = page.locator('[data-testid="rail-server"]', { hasText: 'loopback' }).locator('.conn-dot');
    assert.match(await dot.getAttribute('class'), /connected/);
    const sid = await activeSession();
    native.emit('session-exit', { id: sid, reason: 'closed' });
    await page.locator('[data-testid="pane-bar"]').waitFor();
    await waitFor(() => dot.getAttribute('class'), (c) => !/connected/.test(c), 'the dot after the session ended');
    await page.locator('[data-testid="pane-bar"]').getByText('Переподключиться').click();
    await page.locator('[data-testid="hostkey-refuse"]').click();
    await waitFor(() => dot.getAttribute('class'), (c) => /\berror\b/.test(c), 'a red dot after the refused reconnect');
    await page.locator('[data-testid="pane-bar"]').getByText('Переподключиться').click();
    await page.locator('[data-testid="hostkey-accept"]').click();
    await waitFor(() => dot.getAttribute('class'), (c) => /connected/.test(c), 'a green dot after the reconnect');
    await shot('dot');
  });

  it('a second tab of a server is told apart, and a split tab offers no detaching', async () => {
    await openServer('loopback');
    const titles = await page.locator('[data-testid="tab"] .tab-title').allTextContents();
    assert.deepEqual(titles.slice(-2), ['loopback', 'loopback (2)']);
    assert.equal(await page.locator('[data-testid="tool-detach"]').count(), 1);
    await page.locator('[data-testid="tool-split-col"]').click();
    await page.locator('[data-testid="split-local"]').click();
    await page.locator('[data-testid="tab-body"]:visible [data-testid="pane"]').nth(1).waitFor();
    assert.equal(await page.locator('[data-testid="tool-detach"]').count(), 0);
    await closeAllTabs();
  });

  it('the server form refuses ports outside 1-65535 or not a number, and a key login without a key', async () => {
    await showRail();
    await page.locator('[data-testid="rail-add"]').click();
    await page.locator('[data-testid="f-name"]').fill('new');
    await page.locator('[data-testid="f-host"]').fill('10.0.0.1');
    for (const port of ['0', '99999', '22abc']) {
      await page.locator('[data-testid="f-port"]').fill(port);
      await page.locator('[data-testid="f-save"]').click();
      assert.equal(await page.locator('[data-testid="form-error"]').textContent(), 'Укажите порт от 1 до 65535', `port ${port}`);
    }
    await page.locator('[data-testid="f-port"]').fill('2222');
    await page.locator('[data-testid="f-auth"]').selectOption('key');
    await page.locator('[data-testid="f-save"]').click();
    assert.equal(await page.locator('[data-testid="form-error"]').textContent(), 'Укажите файл приватного ключа');
    assert.equal(native.count('servers_save').length, 0);
    // The form's fields are boxed inputs, their labels are not.
    const looks = await page.evaluate(() => {
      const label = document.querySelector('[data-testid="server-form"] .form-field');
      const input = document.querySelector('[data-testid="f-host"]');
      return { label: getComputedStyle(label).borderTopWidth, input: getComputedStyle(input).borderTopWidth, inputPad: getComputedStyle(input).paddingLeft };
    });
    assert.deepEqual(looks, { label: '0px', input: '1px', inputPad: '8px' });
    await shot('form');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="server-form"]').waitFor({ state: 'detached' });
  });

  it('the master-password form says the minimum, and a refused password keeps it open with the reason in red', async () => {
    answers.vaultEnable = { ok: false, error: 'Мастер-пароль - минимум 12 символов (сейчас 5).' };
    await page.keyboard.press('Control+Comma');
    await page.locator('[data-testid="s-vault-enable"]').click();
    assert.match(await page.locator('[data-testid="s-pw-minimum"]').textContent(), /12 символов/);
    await page.locator('[data-testid="s-pw1"]').fill('short');
    await page.locator('[data-testid="s-pw2"]').fill('short');
    await page.locator('[data-testid="s-pw-ok"]').click();
    await page.locator('[data-testid="s-pw-error"]').waitFor();
    assert.match(await page.locator('[data-testid="s-password-form"] [data-testid="s-pw-error"]').textContent(), /минимум 12/);
    assert.equal(await page.locator('[data-testid="s-pw1"]').inputValue(), 'short');
    const colours = await page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--danger)';
      document.body.appendChild(probe);
      const danger = getComputedStyle(probe).color;
      probe.remove();
      return { error: getComputedStyle(document.querySelector('[data-testid="s-pw-error"]')).color, danger };
    });
    assert.equal(colours.error, colours.danger);
    assert.equal(await page.locator('[data-testid="s-sec-note"]').count(), 0);
    // Escape in the password field closes only the form.
    await page.locator('[data-testid="s-pw1"]').press('Escape');
    await page.locator('[data-testid="s-password-form"]').waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-testid="settings"]').count(), 1);
    await shot('settings');
  });

  it('settings offer each font once and only the shells this machine has', async () => {
    const fonts = await page.locator('[data-testid="settings"] select').nth(1).locator('option').allTextContents();
    assert.equal(new Set(fonts).size, fonts.length, JSON.stringify(fonts));
    const shells = await page.locator('[data-testid="settings"] option').allTextContents();
    assert.ok(shells.includes('/bin/bash'), JSON.stringify(shells));
    assert.ok(!shells.includes('/bin/zsh') && !shells.includes('/usr/bin/fish'), JSON.stringify(shells));
    assert.ok(!shells.some((s) => /PowerShell|cmd\.exe/.test(s)));
    await page.keyboard.press('Escape');
  });

  it('texts are in Russian: the folder labels, system failures and the counted chain check', async () => {
    const paths = await page.locator('[data-testid="app-paths"]').textContent();
    assert.match(paths, /Настройки.*Журналы/);
    assert.doesNotMatch(paths, /config|logs /);
    answers.refuseOpen = { message: 'Не удалось подключиться к 127.0.0.1:22: Connection refused', phase: 'connect' };
    await showRail();
    await page.locator('[data-testid="rail-server"]', { hasText: 'loopback' }).dblclick();
    await page.waitForFunction(() => /в соединении отказано - на порту никто не слушает/.test(window.__paneText('[data-testid="pane"]')), null, { timeout: STEP_MS });
    assert.doesNotMatch(await paneText(page), /Connection refused/);
    answers.refuseOpen = null;
    await closeAllTabs();
    await pressPalette('Журнал действий');
    await page.locator('[data-testid="al-verify"]').click();
    assert.equal(await page.locator('[data-testid="al-note"]').textContent(), 'Цепочка цела: 15 записей в 1 файле.');
  });

  it('action-log times keep to one line and the start-up record reads as words, not JSON', async () => {
    const row = page.locator('[data-testid="al-row"][data-action="app.start"]');
    const details = await row.locator('td').nth(4).textContent();
    assert.doesNotMatch(details, /[{}"]/);
    assert.match(details, /version: 1\.5\.4/);
    const lines = await page.evaluate(() => {
      const td = document.querySelector('[data-testid="al-row"] td.al-time');
      const range = document.createRange();
      range.selectNodeContents(td);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    assert.equal(lines, 1);
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="action-log"]').waitFor({ state: 'detached' });
  });

  it('a long group name stays on its row at 900x560', async () => {
    await page.setViewportSize({ width: 900, height: 560 });
    await showRail();
    const g = await page.evaluate((name) => {
      const row = document.querySelector(`[data-testid="rail-group"][data-group="${CSS.escape(name)}"]`);
      const title = row.querySelector('.rail-group-title');
      return { row: row.getBoundingClientRect().height, title: title.getBoundingClientRect().height, cut: title.scrollWidth > title.clientWidth };
    }, LONG_GROUP);
    assert.ok(g.title <= g.row, `the title is ${g.title} px high in a row of ${g.row}`);
    assert.ok(g.cut, 'the long name is cut with an ellipsis');
    await shot('group-900');
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('a window button loses its tooltip once pressed, until the pointer leaves', async () => {
    const max = page.locator('[data-testid="win-maximize"]');
    assert.ok(await max.getAttribute('title'));
    await max.click();
    assert.equal(await max.getAttribute('title'), null);
    await page.mouse.move(400, 400);
    await waitFor(() => max.getAttribute('title'), (t) => !!t, 'the tooltip back after the pointer left');
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});

describe('the unlock screen', { skip }, () => {
  it('stands in the middle of the window', async () => {
    const server = await serveDist();
    const dir = mkdtempSync(join(tmpdir(), 'vornik-ui-unlock-'));
    const { context, page } = await launchChromium(dir, { viewport: { width: 1280, height: 800 } });
    try {
      await page.routeWebSocket(/\/ws/, (ws) =>
        fakeNative(ws, {
          handle: (m, { reply }) => (m.cmd === 'vault_status' ? (reply(true, { enabled: true, locked: true }), true) : false),
        }),
      );
      await page.goto(`http://127.0.0.1:${server.address().port}/?token=x`);
      await page.locator('[data-testid="unlock-input"]').waitFor();
      const box = await page.evaluate(() => {
        const r = document.querySelector('.unlock-box').getBoundingClientRect();
        return { centre: r.x + r.width / 2, width: window.innerWidth };
      });
      assert.ok(Math.abs(box.centre - box.width / 2) <= 2, `the box's centre ${box.centre} in a window ${box.width} wide`);
      assert.ok(await page.evaluate(() => document.activeElement?.getAttribute('data-testid') === 'unlock-input'));
    } finally {
      await context.close();
      await new Promise((r) => server.close(r));
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
