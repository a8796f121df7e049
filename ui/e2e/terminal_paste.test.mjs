// End-to-end: a large paste into a local terminal pane reaches the program whole,
// even when the program reads it only later. The real core behind vornik-devhost, a
// local /bin/sh; the pasted text goes through the terminal's own paste.

import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { DEVHOST, STEP_MS, launchChromium, startDevhost, stopDevhost } from './harness.mjs';

describe('a large paste into a local pane', { skip: !DEVHOST && 'VORNIK_DEVHOST is not set' }, () => {
  const dirs = [];
  const made = (prefix) => {
    const d = mkdtempSync(join(tmpdir(), prefix));
    dirs.push(d);
    return d;
  };
  let host;
  after(async () => {
    await stopDevhost(host);
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  });

  it('arrives byte for byte at a program that starts reading after it was pasted', async () => {
    const configDir = made('vornik-e2e-paste-config-');
    writeFileSync(join(configDir, 'settings.json'), JSON.stringify({ localShell: '/bin/sh' }));
    const target = join(made('vornik-e2e-paste-out-'), 'pasted');
    host = await startDevhost(configDir);
    const { context, page } = await launchChromium(made('vornik-e2e-paste-chromium-'), { viewport: { width: 1100, height: 700 } });
    try {
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(host.url);
      await page.locator('[data-testid="workspace"]').waitFor();
      await page.locator('[data-testid="tool-new-local"]').click();
      await page.locator('[data-testid="pane"][data-status="connected"]').waitFor();
      await page.waitForFunction(() => /[$#]\s*$/.test(window.__paneText('[data-testid="pane"]')), null, { timeout: STEP_MS });

      // Printable lines well under the terminal's line limit; the paste sends each line
      // end as CR, which the terminal hands the program as LF.
      const size = 300_000;
      let text = '';
      for (let line = 0; text.length < size; line++) {
        let l = String(line).padStart(6, '0') + ' ';
        for (let i = 0; l.length < 99; i++) l += String.fromCharCode(33 + ((line * 7 + i) % 94));
        text += l + '\n';
      }
      text = text.slice(0, size - 1) + '\n';

      const input = page.locator('[data-testid="pane"] textarea').first();
      await input.focus();
      await page.keyboard.type(`stty -echo; sleep 3; head -c ${size} > '${target}'; stty echo; echo got-$((6*7))`);
      await page.keyboard.press('Enter');
      await page.evaluate((t) => document.querySelector('[data-testid="pane"] .xterm-host').vornikTerminal.paste(t), text);
      await page.waitForFunction(() => window.__paneText('[data-testid="pane"]').includes('got-42'), null, { timeout: 120_000 });
      const got = readFileSync(target, 'utf8');
      assert.equal(got.length, text.length);
      assert.ok(got === text, 'the file holds the pasted text exactly');
      assert.deepEqual(errors, []);
    } finally {
      await context.close().catch(() => {});
    }
  });
});
