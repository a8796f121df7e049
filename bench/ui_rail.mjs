// The server rail with 2,000 servers in headless Chromium against the real
// dev host: for each keystroke of a few search queries, the time until the
// input event has been handled (filter and React commit, which React runs
// inside a discrete event) and until two animation frames later (layout and
// paint included). Prints a table; asserts nothing.
//
//   node bench/ui_rail.mjs build/bin/vornik-devhost
//
// Uses the browser-test harness of ui/ (playwright-core from ui/node_modules).

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const devhost = process.argv[2] || process.env.VORNIK_DEVHOST;
if (!devhost) {
  console.error('usage: node bench/ui_rail.mjs <path to vornik-devhost>');
  process.exit(2);
}
process.env.VORNIK_DEVHOST = devhost;
const { launchChromium, startDevhost, stopDevhost } = await import('../ui/e2e/harness.mjs');

const { quick, result } = await import('./result.mjs');
const COUNT = 2000;
const ROUNDS = quick() ? 3 : 5; // the first only warms up
const QUERIES = ['web-node-1234', 'tag:db env:prod', 'zzz-no-hit', 'fav'];
const ENVS = ['prod', 'stage', 'dev', ''];

function servers() {
  return Array.from({ length: COUNT }, (_, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
    name: `${['web', 'db', 'cache', 'edge'][i % 4]}-node-${i}`,
    host: `10.${(i >> 8) & 255}.${i & 255}.${i % 7}`,
    port: 22,
    username: i % 3 ? 'root' : 'deploy',
    authType: 'agent',
    connection: 'ssh',
    group: `group-${i % 25}`,
    order: Math.floor(i / 25),
    tags: [['web', 'db', 'cache', 'edge'][i % 4], i % 2 ? 'linux' : 'bsd'],
    env: ENVS[i % 4],
    favorite: i % 50 === 0,
  }));
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

const configDir = mkdtempSync(join(tmpdir(), 'vornik-bench-rail-config-'));
const profileDir = mkdtempSync(join(tmpdir(), 'vornik-bench-rail-chromium-'));
writeFileSync(join(configDir, 'servers.json'), JSON.stringify(servers()));
let host;
let context;
try {
  host = await startDevhost(configDir, { HOME: configDir });
  const browser = await launchChromium(profileDir);
  context = browser.context;
  const page = browser.page;
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(host.url);
  await page.locator('[data-testid="rail-server"]').first().waitFor();
  const drawn = await page.locator('[data-testid="rail-server"]').count();

  const results = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const q of QUERIES) {
      const times = await page.evaluate(async (query) => {
        const input = document.querySelector('[data-testid="rail-search"]');
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const out = [];
        const type = async (value) => {
          const t0 = performance.now();
          setter.call(input, value);
          input.dispatchEvent(new Event('input', { bubbles: true }));
          const t1 = performance.now();
          await frame();
          await frame();
          out.push({ commit: t1 - t0, frame: performance.now() - t0, rows: document.querySelectorAll('[data-testid="rail-server"]').length });
        };
        for (let i = 1; i <= query.length; i++) await type(query.slice(0, i));
        // Clearing the query redraws the full list.
        for (let i = query.length - 1; i >= 0; i--) await type(query.slice(0, i));
        return out;
      }, q);
      if (round > 0) results.push({ q, times }); // the first round warms the JIT up
    }
  }
  console.log(`servers: ${COUNT}, rail rows drawn at rest: ${drawn}`);
  console.log('| query | keystrokes | commit median | commit p95 | to 2nd frame median | to 2nd frame p95 | max |');
  console.log('|---|---|---|---|---|---|---|');
  for (const q of QUERIES) {
    const all = results.filter((r) => r.q === q).flatMap((r) => r.times);
    const c = all.map((t) => t.commit);
    const f = all.map((t) => t.frame);
    console.log(
      `| \`${q}\` | ${all.length} | ${pct(c, 50).toFixed(1)} ms | ${pct(c, 95).toFixed(1)} ms | ${pct(f, 50).toFixed(1)} ms | ${pct(f, 95).toFixed(1)} ms | ${Math.max(...f).toFixed(1)} ms |`,
    );
  }
  const all = results.flatMap((r) => r.times);
  result({
    key: 'keystroke',
    what: `rail search with ${COUNT} servers, a keystroke to its second frame (median of ${all.length})`,
    ours: pct(all.map((t) => t.frame), 50),
    reference: null,
    unit: 'ms',
  });
  result({
    key: 'keystroke-p95',
    what: 'rail search, a keystroke to its second frame, 95th percentile',
    ours: pct(all.map((t) => t.frame), 95),
    reference: null,
    unit: 'ms',
  });
} finally {
  await context?.close().catch(() => {});
  await stopDevhost(host);
  rmSync(configDir, { recursive: true, force: true });
  rmSync(profileDir, { recursive: true, force: true });
}
