// End to end: what an administrator relies on all day, against vornik-devhost and a
// loopback sshd. A split by keyboard stays on the server and every pane names its host;
// every button of every server view does something; failures the user caused show
// their native text (a refused tunnel start, a detach, the session log, the layout
// save); many tabs stay reachable and get names of their own; closing a tab with a
// live SSH session asks; the server list, snippets, palette and terminal search work
// from the keyboard.

import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DEVHOST, SSHD, freePort, launchChromium, scriptDialogs, shellUser, startDevhost, startSshd, stopDevhost, waitFor, withTimeout } from './harness.mjs';

const STEP_MS = 20000;
const OUT = process.env.VORNIK_E2E_OUT || tmpdir();

const skip = !DEVHOST ? 'VORNIK_DEVHOST is not set' : !existsSync(SSHD) ? 'no sshd' : !existsSync(CHROMIUM) ? 'no chromium' : false;

/** Buttons the walk leaves alone: they end sessions, delete, quit or kill. */
const WALK_SKIP = /Удалить|Закрыть|Выйти|Завершить|Убить|kill|Остановить|Перезапустить|Отключить|Стоп|Отмена|Открепить|Открыть в отдельном окне|Развернуть|Свернуть|Файловый менеджер/i;

describe('an interface to trust against vornik-devhost and a loopback sshd', { skip }, () => {
  let dirs = [];
  let sshd;
  let host;
  let context;
  let page;
  let configDir;
  const user = shellUser().name;
  const pageErrors = [];

  const tid = (id) => page.locator(`[data-testid="${id}"]`);
  // Closes the last tab until one is left, each round once the previous tab has gone: a
  // click while it is still leaving would land on the same button.
  const closeAllButFirst = async () => {
    const tabs = () => page.locator('[data-testid="tab"]').count();
    for (let n = await tabs(); n > 1; n = await tabs()) {
      await page.locator('[data-testid="tab"]').last().locator('[data-testid="tab-close"]').click();
      await waitFor(tabs, (left) => left < n, 'the tab closed');
    }
  };
  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-e2e-trust-${name}.png`) });
  const visibleBody = () => page.locator('[data-testid="tab-body"]:visible');
  const shown = () => page.evaluate(() => window.api.invoke('devhost_shown_messages'));
  const notices = () => page.locator('[data-testid="notice"]').allTextContents();
  const paneHas = (i, re) =>
    page.waitForFunction(
      ([i, src]) => new RegExp(src).test(window.__paneText('[data-testid="tab-body"]:not([style*="none"]) [data-testid="pane"]', i)),
      [i, re.source],
      { timeout: STEP_MS },
    );
  const typeInPane = async (i, text) => {
    await visibleBody().locator('[data-testid="pane"] textarea').nth(i).focus();
    await page.keyboard.type(text);
    await page.keyboard.press('Enter');
  };
  const tabTitles = () => page.locator('[data-testid="tab"] .tab-title').allTextContents();
  const selectTab = (title) => page.locator('[data-testid="tab"]', { hasText: title }).first().dispatchEvent('mousedown', { button: 0 });

  before(async () => {
    const sshDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-sshd-'));
    configDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-config-'));
    const profileDir = mkdtempSync(join(tmpdir(), 'vornik-e2e-chromium-'));
    dirs = [sshDir, configDir, profileDir];
    sshd = await startSshd(sshDir);
    writeFileSync(join(configDir, 'settings.json'), JSON.stringify({ localShell: '/bin/sh' }));
    host = await startDevhost(configDir);
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1280, height: 800 }, stepMs: STEP_MS }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(host.url);
    await tid('workspace').waitFor();
    const tunnels = [{ id: 't1', type: 'local', localPort: await freePort(), remoteHost: '127.0.0.1', remotePort: sshd.port }];
    await page.evaluate(
      (cfg) => window.api.servers.save(cfg),
      { name: 'beta', host: '127.0.0.1', port: sshd.port, username: user, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh' },
    ).then(() =>
      page.evaluate(
        (cfg) => window.api.servers.save(cfg),
        { name: 'alpha', host: '127.0.0.1', port: sshd.port, username: user, authType: 'key', privateKeyPath: sshd.key, connection: 'ssh', tunnels },
      ),
    );
    await page.reload();
    await page.locator('[data-testid="rail-server"]', { hasText: 'alpha' }).dblclick();
    await tid('hostkey-dialog').waitFor();
    await tid('hostkey-accept').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
    await paneHas(0, /\$\s*$/);
    // Every click of the walk is seen: page changes outside the terminals and the status
    // bar (which move by themselves), and the commands the page sends.
    await page.evaluate(() => {
      const w = { changes: 0, calls: [] };
      const quiet = (n) => {
        const el = n.nodeType === 1 ? n : n.parentElement;
        return !!el?.closest?.('.xterm, .statusbar');
      };
      new MutationObserver((list) => {
        for (const m of list) if (!quiet(m.target) && m.attributeName !== 'data-walk') w.changes += 1;
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      const bridge = window.api.bridge;
      const invoke = bridge.invoke.bind(bridge);
      bridge.invoke = (cmd, args) => {
        if (!/^plugin:event\|/.test(cmd) && !['session_write', 'session_resize', 'session_ping', 'layout_set', 'windows_count_minimized'].includes(cmd)) w.calls.push(cmd);
        return invoke(cmd, args);
      };
      window.__walk = w;
    });
  });

  after(async () => {
    await context?.close().catch(() => {});
    await stopDevhost(host);
    if (sshd?.child && sshd.child.exitCode === null) {
      sshd.child.kill('SIGTERM');
      await withTimeout(new Promise((r) => sshd.child.once('exit', r)), 5000, 'sshd exit').catch(() => sshd.child.kill('SIGKILL'));
    }
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  it('splits an SSH pane by keyboard onto the same server, and every pane names its host', async () => {
    await visibleBody().locator('[data-testid="pane"] textarea').first().focus();
    await page.keyboard.press('Control+Shift+E');
    await waitFor(() => visibleBody().locator('[data-testid="pane"]').count(), (n) => n === 2, 'two panes');
    const heads = visibleBody().locator('[data-testid="pane-host"]');
    await waitFor(() => heads.evaluateAll((els) => els.map((e) => `${e.getAttribute('data-kind')}|${e.textContent}`)), (h) => h.length === 2, 'two pane heads');
    const both = await heads.evaluateAll((els) => els.map((e) => `${e.getAttribute('data-kind')}|${e.textContent}`));
    for (const h of both) assert.match(h, new RegExp(`^ssh\\|alpha · ${user}@127\\.0\\.0\\.1$`));
    await waitFor(() => visibleBody().locator('[data-testid="pane"][data-status="connected"]').count(), (n) => n === 2, 'the second pane connected');
    // The new pane's shell is the server's: sshd names the client's address in it.
    await paneHas(1, /\$\s*$/);
    await typeInPane(1, 'echo "via=${SSH_CONNECTION%% *}"');
    await paneHas(1, /via=127\.0\.0\.1/);
    // A local pane chosen by hand says so in its head.
    await tid('tool-split-col').click();
    await tid('split-local').click();
    await waitFor(() => visibleBody().locator('[data-testid="pane-host"][data-kind="local"]').allTextContents(), (t) => t.length === 1 && /^Локальный терминал/.test(t[0]), 'the local pane named');
    await shot('split-heads');
    await page.keyboard.press('Control+Shift+X');
    await waitFor(() => visibleBody().locator('[data-testid="pane"]').count(), (n) => n === 2, 'local pane closed');
    await visibleBody().locator('[data-testid="pane"]').nth(1).click();
    await page.keyboard.press('Control+Shift+X');
    await waitFor(() => visibleBody().locator('[data-testid="pane"]').count(), (n) => n === 1, 'back to one pane');
  });

  it('a refused tunnel start shows the refusal in its row instead of spinning', async () => {
    await tid('rail-tool-tunnels').click();
    const row = page.locator('[data-testid="tool-tunnels"] tr[data-tunnel="t1"]');
    // It started with the connection; stopped, it waits for a start by hand.
    await page.locator('[data-testid="tool-tunnels"] tr[data-tunnel="t1"][data-state="active"]').waitFor();
    await row.locator('button', { hasText: 'Стоп' }).click();
    await page.locator('[data-testid="tool-tunnels"] tr[data-tunnel="t1"][data-state="idle"]').waitFor();
    // The profile changes behind the open tab (another window saved it): the tunnel is gone from the store.
    const stored = (await page.evaluate(() => window.api.servers.list())).find((s) => s.name === 'alpha');
    const { tunnels: _gone, ...rest } = stored;
    await page.evaluate((cfg) => window.api.servers.save(cfg), { ...rest, privateKeyPath: sshd.key });
    await row.locator('button', { hasText: 'Старт' }).click();
    await page.locator('[data-testid="tool-tunnels"] tr[data-tunnel="t1"][data-state="error"]').waitFor();
    assert.match(await row.locator('[data-testid="tunnel-error"]').textContent(), /Конфиг туннеля не найден/);
    assert.equal(await row.locator('button').textContent(), 'Старт');
    await shot('tunnel-refused');
  });

  it('a failed detach says why, from a tool and from the tab bar', async () => {
    await page.locator('[data-testid="tool-tunnels"] button[title="Открыть в отдельном окне"]').click();
    await waitFor(shown, (m) => m.some((x) => /^Не удалось открепить окно: .+/.test(x.text)), 'the tool detach failure shown');
    await tid('rail-tool-terminal').click();
    const before = (await shown()).length;
    await page.locator('[data-testid="tab-bar"] button[title="Открепить вкладку в отдельное окно"]').click();
    await waitFor(shown, (m) => m.length > before && /^Не удалось открепить окно: .+/.test(m[m.length - 1].text), 'the tab detach failure shown');
    // The session stays with this window's tab.
    await page.locator('[data-testid="pane"][data-status="connected"]').first().waitFor();
  });

  it('a session log that cannot start shows the reason', async () => {
    const logs = join(configDir, 'logs');
    const kept = existsSync(logs) ? `${logs}.kept` : null;
    if (kept) renameSync(logs, kept);
    writeFileSync(logs, 'not a folder\n');
    try {
      await tid('tool-log').click();
      await waitFor(notices, (n) => n.some((t) => /^Не удалось начать запись сессии: .+/.test(t)), 'the log failure shown');
      await shot('log-failed');
    } finally {
      rmSync(logs, { force: true });
      if (kept) renameSync(kept, logs);
    }
    await page.locator('[data-testid="notice"] button').first().click();
  });

  it('a layout that cannot be saved says so, and the notice goes once a save works', async () => {
    const layout = join(configDir, 'layout.json');
    // A save of the tabs still on its way (the earlier tests changed them) may put the
    // file back between the removal and the folder: take the place again until it holds.
    for (let tries = 0; ; tries++) {
      rmSync(layout, { recursive: true, force: true });
      try {
        mkdirSync(layout);
        break;
      } catch (e) {
        if (e.code !== 'EEXIST' || tries >= 50) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    try {
      await tid('tool-new-local').click();
      await waitFor(notices, (n) => n.some((t) => /^Не удалось сохранить раскладку вкладок: .+/.test(t)), 'the layout failure shown');
    } finally {
      rmSync(layout, { recursive: true, force: true });
    }
    await page.locator('[data-testid="tab"].active [data-testid="tab-close"]').click();
    await waitFor(notices, (n) => !n.some((t) => /раскладку/.test(t)), 'the notice gone after a good save');
    assert.ok(statSync(layout).isFile());
  });

  it('the rail and the tunnels view open the server form, the rail the network tools', async () => {
    await selectTab('alpha');
    await tid('rail-tool-tunnels').click();
    await page.locator('[data-testid="tool-tunnels"] button', { hasText: 'Настроить туннели в форме сервера' }).click();
    await tid('server-form').waitFor();
    assert.equal(await tid('server-form').locator('input').first().inputValue(), 'alpha');
    await page.keyboard.press('Escape');
    await tid('server-form').waitFor({ state: 'detached' });
    await tid('tool-rail').locator('button', { hasText: 'Редактировать' }).click();
    await tid('server-form').waitFor();
    await page.keyboard.press('Escape');
    await tid('server-form').waitFor({ state: 'detached' });
    // The rail's "Утилиты…" opens the network tools with this server as their source.
    await tid('tool-rail').locator('button', { hasText: 'Утилиты…' }).click();
    await tid('tools-tab').waitFor();
    await page.locator('[data-testid="tab"].active [data-testid="tab-close"]').click();
    await tid('tools-tab').waitFor({ state: 'detached' });
  });

  it('every button of every server view, the tool rail and the tab bar does something', async () => {
    const tools = await tid('tool-rail').locator('[data-testid^="rail-tool-"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
    assert.ok(tools.length >= 9, JSON.stringify(tools));
    const dead = [];
    let clicked = 0;
    const restore = async (tool) => {
      if (!(await page.locator('[data-testid="tool-rail"]').count())) {
        await shot('walk-lost');
        console.log('LOST', page.url(), (await page.locator('body').innerText()).slice(0, 800));
      }
      // What a click opened (a form that loads on demand, a chooser) goes with Escape.
      await new Promise((r) => setTimeout(r, 250));
      for (let i = 0; i < 5 && (await page.locator('.modal-backdrop, [role="dialog"], .popover').count()); ++i) {
        await page.keyboard.press('Escape');
        await new Promise((r) => setTimeout(r, 200));
      }
      await page.locator('[data-testid="pane"][data-status="connected"]').first().waitFor({ state: 'attached' });
      if (await page.locator('[data-testid="server-rail"][data-collapsed="1"]').count()) await tid('rail-expand').click();
      await selectTab('alpha');
      await tid(tool).click();
    };
    // The buttons of the views in sight: the tool rail, the chosen tool, the tab bar's tools and the server list's head.
    // The rail and the tab bar once (with the terminal), then each tool's own view.
    const mark = (label, withBars) =>
      page.evaluate(
        ([label, skip, withBars]) => {
          const scope = [...document.querySelectorAll('[data-testid="tab-body"]')].find((b) => b.style.display !== 'none');
          const bars = withBars ? [...document.querySelectorAll('[data-testid="tab-bar"] .tab-tools button, [data-testid="server-rail"] .rail-head button')] : [];
          const all = [...(scope?.querySelectorAll('button') ?? []), ...bars].filter(
            // The tool or page already shown is chosen, not a button that acts.
            (b) => !b.disabled && b.offsetParent !== null && !b.matches('.rail-tool.on, button.active') && !b.closest('.fm-panel') && (withBars || !b.closest('.tool-rail')),
          );
          document.querySelectorAll('[data-walk]').forEach((b) => b.removeAttribute('data-walk'));
          const named = all.map((b) => ({ b, name: (b.getAttribute('title') || b.textContent || '').trim() })).filter((x) => x.name && !new RegExp(skip, 'i').test(x.name));
          if (label === null) return [...new Set(named.map((x) => x.name))];
          const hit = named.find((x) => x.name === label);
          if (hit) hit.b.setAttribute('data-walk', '1');
          return hit ? [label] : [];
        },
        [label, WALK_SKIP.source, withBars],
      );
    for (const tool of tools) {
      const withBars = tool === 'rail-tool-terminal';
      await restore(tool);
      for (const label of await mark(null, withBars)) {
        await restore(tool);
        if (!(await mark(label, withBars)).length) continue;
        // The page settles first (a view that just opened fills in), so only the click's effect counts.
        const counts = () => page.evaluate(() => ({ changes: window.__walk.changes, calls: window.__walk.calls.length }));
        let before = await counts();
        for (let still = 0, n = 0; still < 8 && n < 60; ++n) {
          await new Promise((r) => setTimeout(r, 100));
          const now = await counts();
          still = now.changes === before.changes && now.calls === before.calls ? still + 1 : 0;
          before = now;
        }
        await page.locator('[data-walk="1"]').click();
        clicked += 1;
        const start = Date.now();
        let seen = false;
        while (!seen && Date.now() - start < 3000) {
          const now = await page.evaluate(() => ({ changes: window.__walk.changes, calls: window.__walk.calls.length }));
          seen = now.changes > before.changes || now.calls > before.calls;
          if (!seen) await new Promise((r) => setTimeout(r, 100));
        }
        if (!seen) dead.push(`${tool}: ${label}`);
      }
    }
    await restore('rail-tool-terminal');
    assert.ok(clicked > 20, `only ${clicked} buttons clicked`);
    assert.deepEqual(dead, []);
  });

  it('many tabs: the newest is in sight, every tab is in the list, local tabs have names of their own', async () => {
    // The walk's local tabs go first (they close without a question).
    await closeAllButFirst();
    for (let i = 0; i < 13; ++i) {
      await tid('tool-new-local').click();
      await waitFor(() => page.locator('[data-testid="tab"]').count(), (n) => n === i + 2, `${i + 2} tabs`);
      // The new tab's tools show once its shell is up and move the button over: a click
      // before they have would land beside it.
      await visibleBody().locator('[data-testid="pane"][data-status="connected"]').waitFor();
    }
    // The strip and a tab, measured together: whether the tab lies within what the strip shows.
    const inSight = (which) =>
      page.evaluate((which) => {
        const strip = document.querySelector('.tabbar .tabs').getBoundingClientRect();
        const all = document.querySelectorAll('[data-testid="tab"]');
        const tab = all[which === 'last' ? all.length - 1 : 0].getBoundingClientRect();
        return { ok: tab.left >= strip.left - 1 && tab.right <= strip.right + 1, strip: [strip.left, strip.right], tab: [tab.left, tab.right] };
      }, which);
    await waitFor(() => inSight('last'), (r) => r.ok, 'the newest tab within the strip');
    const titles = await tabTitles();
    assert.equal(new Set(titles).size, titles.length, JSON.stringify(titles));
    await tid('tab-list').click();
    const listed = await tid('tab-list-menu').locator('button').allTextContents();
    assert.deepEqual(listed, titles);
    await tid('tab-list-menu').locator('button', { hasText: 'alpha' }).click();
    await waitFor(() => page.locator('[data-testid="tab"].active .tab-title').textContent(), (t) => t === 'alpha', 'alpha active from the list');
    await waitFor(() => inSight('first'), (r) => r.ok, 'the chosen tab scrolled into sight');
    await shot('many-tabs');
    await closeAllButFirst();
    assert.deepEqual(await tabTitles(), ['alpha']);
  });

  it('the server list opens a server from the keyboard', async () => {
    // Connecting folded the list; unfolded, its search takes the typing.
    if (await page.locator('[data-testid="server-rail"][data-collapsed="1"]').count()) await tid('rail-expand').click();
    await tid('rail-search').fill('beta');
    await tid('rail-search').press('ArrowDown');
    await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid')), (t) => t === 'rail-server', 'the row focused');
    await page.keyboard.press('Enter');
    await waitFor(tabTitles, (t) => t.includes('beta'), 'beta opened');
    await visibleBody().locator('[data-testid="pane"][data-status="connected"]').waitFor();
  });

  it('snippets close on Escape, the palette shows keys, the terminal search counts, the tab bar toggles tunnels', async () => {
    await selectTab('alpha');
    await tid('tool-snippets').click();
    await tid('snippets-panel').waitFor();
    await page.keyboard.press('Escape');
    await tid('snippets-panel').waitFor({ state: 'detached' });

    await page.keyboard.press('Control+Shift+P');
    await tid('palette').waitFor();
    const keys = await tid('palette').locator('[data-testid="palette-item"]', { hasText: 'Новый локальный терминал' }).locator('[data-testid="palette-keys"]').textContent();
    assert.equal(keys, 'Ctrl+Shift+T');
    await page.keyboard.press('Escape');
    await tid('palette').waitFor({ state: 'detached' });

    await typeInPane(0, 'echo needle; echo needle; echo needle');
    await paneHas(0, /needle[\s\S]*needle[\s\S]*needle[\s\S]*needle/);
    await visibleBody().locator('[data-testid="pane"] textarea').first().focus();
    await page.keyboard.press('Control+F');
    await tid('term-search').locator('input').fill('needle');
    await waitFor(() => tid('term-search-count').textContent(), (t) => /^\d+ из [4-9]\d*$/.test(t), 'the match count');
    const first = await tid('term-search-count').textContent();
    await tid('term-search-prev').click();
    await waitFor(() => tid('term-search-count').textContent(), (t) => t !== first && / из /.test(t), 'the previous match');
    await tid('term-search-close').click();
    await tid('term-search').waitFor({ state: 'detached' });

    await tid('tool-tunnels-toggle').click();
    await tid('tool-tunnels').waitFor();
    await tid('tool-tunnels-toggle').click();
    await tid('tool-tunnels').waitFor({ state: 'detached' });
  });

  it('closing a tab with a live SSH session asks first', async () => {
    const tab = page.locator('[data-testid="tab"]', { hasText: 'alpha' });
    const before = (await shown()).length;
    await tab.locator('[data-testid="tab-close"]').click();
    await waitFor(shown, (m) => m.length > before && /alpha.*SSH-сесси/.test(m[m.length - 1].text), 'the question asked');
    // Unanswered, the question is taken as "no": the tab stays.
    assert.deepEqual(await tabTitles(), ['alpha', 'beta']);
    await scriptDialogs(page, [true]);
    await tab.locator('[data-testid="tab-close"]').click();
    await waitFor(tabTitles, (t) => JSON.stringify(t) === '["beta"]', 'alpha closed after yes');
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
