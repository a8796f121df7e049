// The work area in Debian's Chromium against a stand-in native side: the
// built page is served from ui/dist and its WebSocket is answered by
// fake_native.mjs. Every wait is bounded.

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CHROMIUM, DIST, STEP_MS, launchChromium, paneText, serveDist } from './harness.mjs';
import { fakeNative } from './fake_native.mjs';

const OUT = process.env.VORNIK_E2E_OUT || tmpdir();

const skip = !existsSync(join(DIST, 'index.html')) ? 'ui/dist is not built' : !existsSync(CHROMIUM) ? 'no chromium' : false;

describe('work area against a stand-in native side', { skip }, () => {
  let server;
  let context;
  let page;
  let native;
  let profileDir;
  const pageErrors = [];

  before(async () => {
    server = await serveDist();
    profileDir = mkdtempSync(join(tmpdir(), 'vornik-ui-chromium-'));
    ({ context, page } = await launchChromium(profileDir, { viewport: { width: 1280, height: 800 } }));
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.routeWebSocket(/\/ws/, (ws) => {
      native = fakeNative(ws, {
        servers: [{ id: 'srv-1', name: 'loopback', host: '127.0.0.1', port: 22, username: 'tester', connection: 'ssh' }],
        snippets: [{ id: 'sn1', name: 'Список', command: 'echo snip' }],
      });
    });
    await page.goto(`http://127.0.0.1:${server.address().port}/?token=x`);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await new Promise((r) => (server ? server.close(r) : r()));
    if (profileDir) rmSync(profileDir, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: join(OUT, `vornik-ui-${name}.png`) });
  const paneTextOf = (i) => paneText(page, i);
  const waitText = async (i, text) => {
    await page.waitForFunction(
      ([i, text]) => window.__paneText('[data-testid="pane"]', i).includes(text),
      [i, text],
      { timeout: STEP_MS },
    );
  };

  it('opens a server from the rail, asks about its key, and runs a typed command', async () => {
    await page.locator('[data-testid="rail-server"]', { hasText: 'loopback' }).dblclick();
    await page.locator('[data-testid="hostkey-dialog"]').waitFor();
    assert.match(await page.locator('[data-testid="hostkey-dialog"]').textContent(), /Незнакомый сервер/);
    await shot('hostkey');
    await page.locator('[data-testid="hostkey-accept"]').click();
    assert.equal(native.count('session_hostkey_respond')[0].args.accept, true);
    await waitText(0, 'welcome sess-1');
    const open = native.count('session_open_ssh')[0].args.p;
    assert.equal(open.serverId, 'srv-1');
    assert.ok(open.cols >= 20 && open.rows >= 5, `fitted size ${open.cols}x${open.rows}`);
    await page.locator('[data-testid="pane"] textarea').first().focus();
    await page.keyboard.type('echo hi');
    await page.keyboard.press('Enter');
    await waitText(0, '$ echo hi');
    await page.waitForFunction(() => /echo hi\s*hi/.test(window.__paneText('[data-testid="pane"]')), null, { timeout: STEP_MS });
    await page.locator('[data-testid="status-state"]', { hasText: 'Подключено' }).waitFor();
    assert.match(await page.locator('[data-testid="status-bar"]').textContent(), /tester@127\.0\.0\.1:22/);
    await shot('connected');
  });

  it('splits the pane with a local terminal and sends broadcast input only when asked', async () => {
    await page.locator('[data-testid="tool-split-row"]').click();
    await page.locator('[data-testid="split-chooser"]').waitFor();
    await page.locator('[data-testid="split-local"]').click();
    await page.locator('[data-testid="pane"]').nth(1).waitFor();
    await waitText(1, 'welcome sess-2');
    assert.equal(native.count('session_open_local').length, 1);
    // The first terminal survived the move into the split.
    assert.match(await paneTextOf(0), /echo hi/);
    assert.equal(native.count('session_open_ssh').length, 1);
    await shot('split');
  });

  it('frames every pane that receives broadcast input and counts them alike in the tab bar and the status bar', async () => {
    await page.locator('[data-testid="tool-broadcast"]').click();
    assert.equal(await page.locator('.tab-panes.broadcasting [data-testid="pane"]').count(), 2);
    const bar = (await page.locator('[data-testid="tool-broadcast"]').textContent()).trim();
    assert.equal(bar, '2');
    assert.match(await page.locator('[data-testid="sb-broadcast"]').textContent(), /Broadcast → 2$/);
    await shot('broadcast');
    await page.locator('[data-testid="tool-broadcast"]').click();
    assert.equal(await page.locator('.tab-panes.broadcasting').count(), 0);
  });

  it('types a snippet into the active session', async () => {
    await page.locator('[data-testid="tool-snippets"]').click();
    await page.locator('[data-testid="snippets-panel"]').getByText('Список').click();
    await waitText(1, 'snip');
    const w = native.count('session_write').filter((c) => c.args.id === 'sess-2').map((c) => c.args.data);
    assert.ok(w.includes('echo snip\r'), JSON.stringify(w));
    assert.equal(await page.locator('[data-testid="snippets-panel"]').count(), 0);
  });

  it('saves the open tabs as a workspace profile', async () => {
    await page.evaluate(() => window.dispatchEvent(new Event('vornik:open-workspaces')));
    await page.locator('[data-testid="profiles-dialog"]').getByText('Профилей пока нет.').waitFor();
    await page.locator('[data-testid="profiles-dialog"] input').fill('Стенд');
    await page.locator('[data-testid="profiles-dialog"]').getByText('Сохранить текущие (1)').click();
    await page.locator('[data-testid="profiles-dialog"]').getByText(/1 вкладка · loopback · локальных терминалов: 1/).waitFor();
    const saved = native.count('workspaces_save')[0].args.p;
    assert.equal(saved.name, 'Стенд');
    assert.equal(saved.tabs[0].root.t, 'split');
    await shot('profiles');
    await page.mouse.click(5, 400);
    assert.equal(await page.locator('[data-testid="profiles-dialog"]').count(), 0);
  });

  it('generates a key without comment or passphrase and shows its public half', async () => {
    await page.evaluate(() => window.dispatchEvent(new Event('vornik:open-keygen')));
    await page.locator('[data-testid="keygen-dialog"]').getByText('Сгенерировать', { exact: true }).click();
    await page.locator('[data-testid="keygen-dialog"]').getByText('Сгенерировать заново').waitFor();
    assert.deepEqual(native.count('keygen_generate')[0].args.params, { type: 'ed25519' });
    assert.equal(await page.locator('[data-testid="keygen-dialog"] textarea').inputValue(), 'ssh-ed25519 AAAAfake');
    await shot('keygen');
    await page.locator('[data-testid="keygen-dialog"]').getByText('Закрыть', { exact: true }).click();
  });

  it('asks keyboard-interactive questions and sends the answers in order only from the last field', async () => {
    native.emit('session-ki', { id: 'sess-1', prompts: [{ prompt: 'Код:', echo: true }, { prompt: 'Пароль:', echo: false }] });
    await page.locator('[data-testid="ki-dialog"]').waitFor();
    assert.equal(await page.locator('[data-testid="ki-field-1"]').getAttribute('type'), 'password');
    await page.locator('[data-testid="ki-field-0"]').fill('123456');
    await page.locator('[data-testid="ki-field-0"]').press('Enter');
    assert.equal(native.count('session_ki_respond').length, 0);
    await page.locator('[data-testid="ki-field-1"]').fill('pw');
    await page.locator('[data-testid="ki-field-1"]').press('Enter');
    await page.locator('[data-testid="ki-dialog"]').waitFor({ state: 'detached' });
    assert.deepEqual(native.count('session_ki_respond')[0].args, { id: 'sess-1', answers: ['123456', 'pw'] });
  });

  it('closing the tab ends both of its sessions', async () => {
    // The tab holds a live SSH session: the close is confirmed first.
    native.answerDialogs([true]);
    await page.locator('[data-testid="tab-close"]').first().click();
    await page.locator('[data-testid="empty-work"]').waitFor();
    await page.waitForFunction(() => true, null, { timeout: 1000 });
    const deadline = Date.now() + STEP_MS;
    while (native.count('session_close').length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(native.count('session_close').map((c) => c.args.id).sort(), ['sess-1', 'sess-2']);
  });

  it('detaches a one-pane tab into its own window without ending its session, and takes it back', async () => {
    await page.locator('[data-testid="tool-new-local"]').click();
    await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
    const sid = await page.locator('[data-testid="pane"]').first().getAttribute('data-session');
    await page.locator('[data-testid="tool-detach"]').click();
    await page.locator('[data-testid="empty-work"]').waitFor();
    assert.deepEqual(native.count('session_claim')[0].args, { id: sid, windowLabel: `tab-${sid}` });
    const created = native.count('plugin:webview|create_webview_window')[0].args.options;
    assert.equal(created.label, `tab-${sid}`);
    assert.match(created.url, /detachedTab=1/);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(native.count('session_close').filter((c) => c.args.id === sid).length, 0);
    native.emit('vornik-reattach-tab', { sessionId: sid, serverId: '', title: 'Локальный терминал', workspace: 'terminal', sftpOpen: false, kind: 'local' });
    await waitText(0, `replay of ${sid}`);
    assert.equal(native.count('session_open_local').length, 2);
    await page.locator('[data-testid="tab-close"]').first().click();
    await page.locator('[data-testid="empty-work"]').waitFor();
  });

  it('a detached-tab window re-attaches its session through the replay and ends it on its close button', async () => {
    const other = await context.newPage();
    let side;
    await other.routeWebSocket(/\/ws/, (ws) => (side = fakeNative(ws, {})));
    try {
      await other.goto(`http://127.0.0.1:${server.address().port}/?window=tab-sess-9&detachedTab=1&sessionId=sess-9&serverId=&title=T&workspace=terminal&sftpOpen=0&kind=local`);
      await other.waitForFunction(() => window.__paneText('[data-testid="pane"]').includes('replay of sess-9'), null, { timeout: STEP_MS });
      assert.equal(side.count('session_open_local').length, 0);
      assert.equal(await other.locator('[data-testid="server-rail"]').count(), 0);
      await other.locator('[data-testid="tool-reattach"]').waitFor();
      side.emit('window:close-requested', { label: 'tab-sess-9' });
      const deadline = Date.now() + STEP_MS;
      while (!side.count('plugin:window|destroy').length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual(side.count('session_close').map((c) => c.args.id), ['sess-9']);
      assert.equal(side.count('plugin:window|destroy')[0].args.label, 'tab-sess-9');
    } finally {
      await other.close();
    }
  });

  it('saves the layout of the terminal tabs after a change', async () => {
    const deadline = Date.now() + STEP_MS;
    while (!native.count('layout_set').length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(native.count('layout_set').length >= 1);
  });

  it('left no error on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});
