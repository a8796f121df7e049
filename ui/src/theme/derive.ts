// Turns a terminal scheme into the page's colour variables, so the frame,
// panels and accents follow whichever scheme the terminals use.

import type { TerminalTheme } from './themes';

type Rgb = [number, number, number];

const FALLBACK = {
  background: '#1a1b26',
  foreground: '#c0caf5',
  accent: '#7aa2f7',
  red: '#f7768e',
  green: '#9ece6a',
  yellow: '#e0af68',
};

/** Reads "#rgb" or "#rrggbb"; anything else gives null. */
export function parseHex(text: string | undefined): Rgb | null {
  if (typeof text !== 'string') return null;
  let m = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(text.trim());
  if (m) return [m[1]!, m[2]!, m[3]!].map((d) => parseInt(d + d, 16)) as Rgb;
  m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text.trim());
  if (m) return [m[1]!, m[2]!, m[3]!].map((d) => parseInt(d, 16)) as Rgb;
  return null;
}

const clamp = (v: number) => Math.min(255, Math.max(0, Math.round(v)));

export function mix(a: Rgb, b: Rgb, t: number): Rgb {
  return [clamp(a[0] + (b[0] - a[0]) * t), clamp(a[1] + (b[1] - a[1]) * t), clamp(a[2] + (b[2] - a[2]) * t)];
}

export function luminance(c: Rgb): number {
  return 0.2126 * (c[0] / 255) + 0.7152 * (c[1] / 255) + 0.0722 * (c[2] / 255);
}

export const toHex = (c: Rgb) => '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('');
export const toChannels = (c: Rgb) => c.join(', ');

const BLACK: Rgb = [0, 0, 0];
const WHITE: Rgb = [255, 255, 255];

export interface DerivedColours {
  dark: boolean;
  vars: Record<string, string>;
}

export function deriveColours(theme: Partial<TerminalTheme>): DerivedColours {
  const pick = (v: string | undefined, fallback: string) => parseHex(v) ?? parseHex(fallback)!;
  const bg = pick(theme.background, FALLBACK.background);
  const fg = pick(theme.foreground, FALLBACK.foreground);
  const accent = parseHex(theme.brightBlue) ?? parseHex(theme.blue) ?? parseHex(FALLBACK.accent)!;
  const red = pick(theme.red, FALLBACK.red);
  const green = pick(theme.green, FALLBACK.green);
  const yellow = pick(theme.yellow, FALLBACK.yellow);
  const dark = luminance(bg) < 0.5;

  const vars: Record<string, string> = dark
    ? {
        '--bg': toHex(bg),
        '--bg-alt': toHex(mix(bg, BLACK, 0.3)),
        '--panel': toHex(mix(bg, fg, 0.08)),
        '--panel-2': toHex(mix(bg, fg, 0.14)),
        '--elevated': toHex(mix(bg, fg, 0.15)),
        '--border': toHex(mix(bg, fg, 0.2)),
        '--hairline': toHex(mix(bg, fg, 0.32)),
        '--muted': toHex(mix(bg, fg, 0.56)),
        '--accent-2': toHex(mix(accent, WHITE, 0.28)),
        '--shadow-rgb': '0, 0, 0',
      }
    : {
        '--bg': toHex(bg),
        '--bg-alt': toHex(mix(bg, BLACK, 0.05)),
        '--panel': toHex(mix(bg, fg, 0.06)),
        '--panel-2': toHex(mix(bg, fg, 0.11)),
        '--elevated': toHex(mix(bg, WHITE, 0.5)),
        '--border': toHex(mix(bg, fg, 0.17)),
        '--hairline': toHex(mix(bg, WHITE, 0.7)),
        '--muted': toHex(mix(bg, fg, 0.5)),
        '--accent-2': toHex(mix(accent, fg, 0.28)),
        '--shadow-rgb': toChannels(mix(bg, parseHex('#1a2030')!, 0.85)),
      };
  Object.assign(vars, {
    '--text': toHex(fg),
    '--accent': toHex(accent),
    '--danger': toHex(red),
    '--green': toHex(green),
    '--warn': toHex(yellow),
    '--on-accent': luminance(accent) > 0.55 ? '#15161e' : '#ffffff',
    '--accent-rgb': toChannels(accent),
    '--danger-rgb': toChannels(red),
    '--green-rgb': toChannels(green),
    '--warn-rgb': toChannels(yellow),
    '--fg-rgb': toChannels(fg),
  });
  return { dark, vars };
}

/** The page side of a theme: what applyTheme needs of the document root. */
export interface ThemeTarget {
  style: { setProperty(name: string, value: string): void; colorScheme?: string };
  dataset: Record<string, string | undefined>;
  classList: { toggle(name: string, on: boolean): void };
}

export function applyTheme(root: ThemeTarget, theme: Partial<TerminalTheme>, density: unknown): void {
  const { dark, vars } = deriveColours(theme);
  for (const [k, v] of Object.entries(vars)) root.style.setProperty(k, v);
  root.classList.toggle('theme-dark', dark);
  root.classList.toggle('theme-light', !dark);
  root.style.colorScheme = dark ? 'dark' : 'light';
  root.dataset.density = typeof density === 'string' && density ? density : 'comfortable';
}
