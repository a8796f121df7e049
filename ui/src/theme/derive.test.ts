import { describe, expect, it } from 'vitest';
import { applyTheme, deriveColours } from './derive';
import { THEME_NAMES, THEMES, themeByName } from './themes';

// Expected values worked out by hand from the mixing rule, not by the code.
describe('colour derivation', () => {
  it.each<[string, string, string, string]>([
    ['GitHub Dark panel', 'GitHub Dark', '--panel', '#1c2027'],
    ['GitHub Dark darker background', 'GitHub Dark', '--bg-alt', '#090c10'],
    ['GitHub Dark accent is the bright blue', 'GitHub Dark', '--accent', '#79c0ff'],
    ['light accent gives dark text on it', 'GitHub Dark', '--on-accent', '#15161e'],
    ['light theme elevated mixes toward white (half-up rounding)', 'Solarized Light', '--elevated', '#fefbf1'],
    ['light theme shadow is a channel text', 'Solarized Light', '--shadow-rgb', '60, 64, 75'],
    ['light theme second accent mixes toward the foreground', 'Solarized Light', '--accent-2', '#7b8d91'],
    ['dark theme shadow is black', 'Dracula', '--shadow-rgb', '0, 0, 0'],
    ['channel form of the foreground', 'GitHub Dark', '--fg-rgb', '201, 209, 217'],
  ])('%s', (_n, name, key, expected) => {
    expect(deriveColours(THEMES[name]!).vars[key]).toBe(expected);
  });

  it('a theme missing every colour falls back to the fixed defaults', () => {
    const { dark, vars } = deriveColours({});
    expect(dark).toBe(true);
    expect([vars['--bg'], vars['--text'], vars['--accent'], vars['--danger'], vars['--green'], vars['--warn']]).toEqual([
      '#1a1b26', '#c0caf5', '#7aa2f7', '#f7768e', '#9ece6a', '#e0af68',
    ]);
  });

  it('three-digit colours are expanded and a white background is light', () => {
    const { dark, vars } = deriveColours({ background: '#fff', foreground: '#000' });
    expect(dark).toBe(false);
    expect(vars['--bg']).toBe('#ffffff');
    expect(vars['--muted']).toBe('#808080');
  });

  it('a theme without bright blue takes its blue as the accent, and a dark accent gives white text', () => {
    expect(deriveColours({ blue: '#123456' }).vars['--accent']).toBe('#123456');
    expect(deriveColours({ blue: '#123456' }).vars['--on-accent']).toBe('#ffffff');
  });
});

describe('theme table', () => {
  it('holds the seventeen schemes with the fixed reference colours', () => {
    expect(THEME_NAMES).toHaveLength(17);
    expect(THEMES['GitHub Dark']).toMatchObject({ background: '#0d1117', foreground: '#c9d1d9', selectionBackground: '#163356' });
    expect(THEMES['Solarized Light']!.background).toBe('#fdf6e3');
  });

  it.each(['Нет такой', '', undefined, 42])('an unknown name (%s) paints GitHub Dark', (name) => {
    expect(themeByName(name)).toBe(THEMES['GitHub Dark']);
  });

  it('applying a theme marks the page dark or light, sets the colour scheme and the density', () => {
    const props: Record<string, string> = {};
    const classes = new Set<string>();
    const root = {
      style: { setProperty: (k: string, v: string) => (props[k] = v), colorScheme: '' },
      dataset: {} as Record<string, string | undefined>,
      classList: { toggle: (c: string, on: boolean) => (on ? classes.add(c) : classes.delete(c)) },
    };
    applyTheme(root, themeByName('Solarized Light'), undefined);
    expect(props['--bg']).toBe('#fdf6e3');
    expect(root.style.colorScheme).toBe('light');
    expect(classes.has('theme-light')).toBe(true);
    expect(root.dataset.density).toBe('comfortable');
    applyTheme(root, themeByName('Nord'), 'compact');
    expect(classes.has('theme-dark') && !classes.has('theme-light')).toBe(true);
    expect(root.dataset.density).toBe('compact');
  });
});

// A style that names a colour the theme never sets paints its fallback on every theme: a
// light grey meant for the dark look is all but invisible on a light one.
describe('colour variables the views use', () => {
  it('are all set by the theme, or fall back to one that is', async () => {
    const { readFileSync, readdirSync, statSync } = await import('node:fs');
    const { dirname, join } = await import('node:path');
    const root = join(dirname(new URL(import.meta.url).pathname), '..');
    const set = new Set(Object.keys(deriveColours(themeByName('One Light')).vars).map((k) => k.slice(2)));
    const files: string[] = [];
    const walk = (d: string) => {
      for (const n of readdirSync(d)) {
        const p = join(d, n);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.(css|tsx?)$/.test(n) && !/\.test\./.test(n)) files.push(p);
      }
    };
    walk(root);
    const unset: string[] = [];
    for (const f of files) {
      const text = readFileSync(f, 'utf8');
      // Variables a file defines for itself (--x: …) are its own business.
      const own = new Set([...text.matchAll(/(--[a-z0-9-]+)\s*:/g)].map((m) => m[1].slice(2)));
      for (const m of text.matchAll(/var\(--([a-z0-9-]+)\s*(?:,\s*(var\(--([a-z0-9-]+))?)?/g)) {
        const [, name, , fallback] = m;
        if (set.has(name) || own.has(name)) continue;
        if (fallback && (set.has(fallback) || own.has(fallback))) continue;
        unset.push(`${f.slice(root.length + 1)}: --${name}`);
      }
    }
    expect(unset).toEqual([]);
  });
});
