// The RDP desktop's logic: the connection form's choices and the open request, the
// browser's keys as scan codes, pointer and wheel coalescing, following the view's
// size, when to ask for keyboard capture, and the diagnostic notes. The view only
// paints and forwards.
import type { Frame } from './frames';
import { skipRepeat } from './input';

// ---- Connection form ----

export const RESOLUTIONS = ['auto', '1920x1080', '1600x900', '1366x768', '1280x800', '1024x768'] as const;
export type Resolution = (typeof RESOLUTIONS)[number];

export function resolutionLabel(r: string): string {
  if (r === 'auto') return 'По размеру окна';
  const [w, h] = r.split('x');
  return `${w} × ${h}`;
}

/** The size a resolution asks for; "auto" is the view's size in CSS pixels, rounded down. */
export function resolutionSize(r: string, viewW: number, viewH: number): { width: number; height: number } {
  if (r !== 'auto') {
    const m = /^(\d+)x(\d+)$/.exec(r);
    if (m) return { width: +m[1], height: +m[2] };
  }
  return { width: Math.max(0, Math.floor(viewW)), height: Math.max(0, Math.floor(viewH)) };
}

export const COLOR_DEPTHS: ReadonlyArray<[number, string]> = [
  [32, '32 бита'],
  [24, '24 бита'],
  [16, '16 бит'],
];
export const NETWORKS: ReadonlyArray<[string, string]> = [
  ['vpn', 'VPN / ограниченная'],
  ['lan', 'Быстрая локальная сеть'],
];

export interface RdpForm {
  user: string;
  password: string;
  domain: string;
  /** The RDP server's port as the SSH server reaches it; form only. */
  port: string;
  resolution: string;
  colorDepth: number;
  networkProfile: string;
  economy: boolean;
  captureShortcuts: boolean;
  autologon: boolean;
}

/** The form's values, the setting-backed ones from the settings (with their defaults). */
export function formFromSettings(s: Record<string, unknown> | undefined): RdpForm {
  const depth = Number(s?.rdpColorDepth);
  const net = s?.rdpNetworkProfile;
  return {
    user: '',
    password: '',
    domain: '',
    port: String(RDP_PORT),
    resolution: 'auto',
    colorDepth: COLOR_DEPTHS.some(([d]) => d === depth) ? depth : 16,
    networkProfile: net === 'lan' || net === 'vpn' ? net : 'vpn',
    economy: s?.rdpEconomy !== false,
    captureShortcuts: s?.rdpCaptureShortcuts !== false,
    autologon: true,
  };
}

/** The settings a change of the form touches (the rest of the form is not kept). */
export function settingsPatch(change: Partial<RdpForm>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (change.colorDepth !== undefined) out.rdpColorDepth = change.colorDepth;
  if (change.networkProfile !== undefined) out.rdpNetworkProfile = change.networkProfile;
  if (change.economy !== undefined) out.rdpEconomy = change.economy;
  if (change.captureShortcuts !== undefined) out.rdpCaptureShortcuts = change.captureShortcuts;
  return out;
}

/** The server's own RDP port behind SSH, which `opts` of rdp_open leave unsaid. */
export const RDP_PORT = 3389;

/** The form's port as a number, or null when it is none. */
export function formPort(f: RdpForm): number | null {
  const t = f.port.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export function openOptions(f: RdpForm, width: number, height: number): Record<string, unknown> {
  const o: Record<string, unknown> = { user: f.user, password: f.password };
  if (f.domain) o.domain = f.domain;
  // The server's default port goes unsaid, as before there was a field for it.
  const port = formPort(f);
  if (port !== null && port !== RDP_PORT) o.port = port;
  Object.assign(o, { width, height, colorDepth: f.colorDepth, economy: f.economy, autologon: f.autologon, networkProfile: f.networkProfile });
  return o;
}

export function profileNote(f: RdpForm, width: number, height: number): string {
  return (
    'профиль ' +
    JSON.stringify({ resolution: f.resolution, width, height, depth: f.colorDepth, economy: f.economy, autologon: f.autologon, networkProfile: f.networkProfile })
  );
}

// ---- Keys ----

const SCAN: Record<string, number> = {
  Escape: 1, Minus: 12, Equal: 13, Backspace: 14, Tab: 15,
  KeyQ: 16, KeyW: 17, KeyE: 18, KeyR: 19, KeyT: 20, KeyY: 21, KeyU: 22, KeyI: 23, KeyO: 24, KeyP: 25,
  BracketLeft: 26, BracketRight: 27, Enter: 28, ControlLeft: 29,
  KeyA: 30, KeyS: 31, KeyD: 32, KeyF: 33, KeyG: 34, KeyH: 35, KeyJ: 36, KeyK: 37, KeyL: 38,
  Semicolon: 39, Quote: 40, Backquote: 41, ShiftLeft: 42, Backslash: 43,
  KeyZ: 44, KeyX: 45, KeyC: 46, KeyV: 47, KeyB: 48, KeyN: 49, KeyM: 50, Comma: 51, Period: 52, Slash: 53,
  ShiftRight: 54, NumpadMultiply: 55, AltLeft: 56, Space: 57, CapsLock: 58,
  NumLock: 69, ScrollLock: 70,
  Numpad7: 71, Numpad8: 72, Numpad9: 73, NumpadSubtract: 74, Numpad4: 75, Numpad5: 76, Numpad6: 77, NumpadAdd: 78,
  Numpad1: 79, Numpad2: 80, Numpad3: 81, Numpad0: 82, NumpadDecimal: 83,
  IntlBackslash: 86, F11: 87, F12: 88, IntlRo: 0x73, IntlYen: 0x7d,
};
const EXTENDED: Record<string, number> = {
  NumpadEnter: 28, ControlRight: 29, NumpadDivide: 53, PrintScreen: 55, AltRight: 56, Home: 71, ArrowUp: 72, PageUp: 73,
  ArrowLeft: 75, ArrowRight: 77, End: 79, ArrowDown: 80, PageDown: 81, Insert: 82, Delete: 83,
  MetaLeft: 91, MetaRight: 92, OSLeft: 91, OSRight: 92, ContextMenu: 93,
};

/** The scan code (set 1, 0xE000 added for extended keys) of a DOM key code, or nothing. */
export function rdpScanCode(code: string): number | null {
  const d = /^Digit(\d)$/.exec(code);
  if (d) return d[1] === '0' ? 11 : 1 + +d[1];
  const f = /^F(\d{1,2})$/.exec(code);
  if (f && +f[1] >= 1 && +f[1] <= 10) return 58 + +f[1];
  if (code in SCAN) return SCAN[code];
  if (code in EXTENDED) return 0xe000 + EXTENDED[code];
  return null;
}

const CTRL = new Set([29, 0xe01d]);
const ALT = new Set([56, 0xe038]);
const META = new Set([0xe05b, 0xe05c]);
const LOCAL_ALONE = new Set([15, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88]); // Tab, F1..F12

export interface KeyLike {
  code: string;
  key: string;
  repeat: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/**
 * What one key event does: `send` the scan code (press or release) or not, and
 * whether the page keeps the event from anything else (`consume`).
 */
export function rdpKeyAction(e: KeyLike, down: boolean, captureShortcuts: boolean, held: ReadonlySet<number>): { send: number | null; consume: boolean } {
  const code = rdpScanCode(e.code);
  if (code === null) return { send: null, consume: false };
  if (!down) return held.has(code) ? { send: code, consume: true } : { send: null, consume: false };
  if (skipRepeat(e.key, e.repeat)) return { send: null, consume: true };
  if (!captureShortcuts && !held.has(code)) {
    // The modifier's own key carries its flag; it is the other keys it changes that stay here.
    const chord = (e.ctrlKey && !CTRL.has(code)) || (e.altKey && !ALT.has(code)) || (e.metaKey && !META.has(code));
    if (chord || LOCAL_ALONE.has(code)) return { send: null, consume: false };
  }
  return { send: code, consume: true };
}

// ---- Pointer and wheel ----

/** One DOM wheel step as an RDP amount: line 120, page 240, pixel 1, never rounded to nothing. */
export function wheelAmount(delta: number, deltaMode: number): number {
  if (!delta) return 0;
  const factor = deltaMode === 1 ? 120 : deltaMode === 2 ? 240 : 1;
  const v = Math.round(-delta * factor);
  if (v === 0) return delta > 0 ? -1 : 1;
  return v;
}

const clampWheel = (v: number) => Math.max(-256, Math.min(255, v));

export interface RdpInputSink {
  pointer(x: number, y: number, buttons: number): void;
  wheel(vertical: boolean, delta: number): void;
}

/**
 * Moves and wheel steps wait for the next animation frame and go as one command each;
 * a press or release sends the waiting move first, then itself.
 */
export class RdpInputCoalescer {
  private move: { x: number; y: number; buttons: number } | null = null;
  private vertical = 0;
  private horizontal = 0;
  constructor(private readonly sink: RdpInputSink) {}

  moved(x: number, y: number, buttons: number): void {
    this.move = { x, y, buttons: buttons & 7 };
  }
  button(x: number, y: number, buttons: number): void {
    this.flushMove();
    this.sink.pointer(x, y, buttons & 7);
  }
  wheel(dx: number, dy: number, deltaMode: number): void {
    this.vertical = clampWheel(this.vertical + wheelAmount(dy, deltaMode));
    this.horizontal = clampWheel(this.horizontal + wheelAmount(dx, deltaMode));
  }
  /** Whether anything waits for the next frame. */
  get pending(): boolean {
    return this.move !== null || this.vertical !== 0 || this.horizontal !== 0;
  }
  frame(): void {
    this.flushMove();
    if (this.vertical) this.sink.wheel(true, this.vertical);
    if (this.horizontal) this.sink.wheel(false, this.horizontal);
    this.vertical = 0;
    this.horizontal = 0;
  }
  private flushMove(): void {
    if (!this.move) return;
    const m = this.move;
    this.move = null;
    this.sink.pointer(m.x, m.y, m.buttons);
  }
}

// ---- Resolution follow ----

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}
export const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const RESIZE_QUIET_MS = 500;

/** In "auto" while live: the view's size, once it has settled, unless too small or barely changed. */
export class ResizeFollower {
  private timer: unknown = null;
  constructor(
    private last: { width: number; height: number },
    private readonly send: (width: number, height: number) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  changed(width: number, height: number): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      const w = Math.floor(width), h = Math.floor(height);
      if (w < 200 || h < 200) return;
      if (Math.abs(w - this.last.width) < 8 && Math.abs(h - this.last.height) < 8) return;
      this.last = { width: w, height: h };
      this.send(w, h);
    }, RESIZE_QUIET_MS);
  }
  stop(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }
}

// ---- Keyboard capture ----

export interface CaptureConditions {
  platform: string | null;
  host: string;
  setting: unknown;
  live: boolean;
  viewFocused: boolean;
  windowActive: boolean;
}

/**
 * Whether to ask the native side for capture. Windows has its keyboard hook; on Linux
 * only the desktop program's own windows can grab the keyboard (a browser page cannot).
 */
export function captureWanted(c: CaptureConditions): boolean {
  const platformCan = c.platform === 'windows' || (c.platform === 'linux' && c.host === 'gtk');
  return platformCan && c.setting !== false && c.live && c.viewFocused && c.windowActive;
}

export function captureTitle(inForce: boolean, settingOn: boolean): string {
  if (inForce) return 'Сочетания клавиш, включая Win и Alt+Tab, уходят в RDP. Вернуть клавиатуру Windows: Ctrl+Alt+Pause или Ctrl+Alt+Home';
  return settingOn ? 'Сочетания клавиш уходят в RDP' : 'Сочетания остаются Vornik';
}

// ---- Diagnostics ----

/** Notes about single messages: the first of each kind, and those that cannot be read. */
export class FrameNotes {
  private seen = new Set<string>();
  first(n: number, f: Frame): string | null {
    if (this.seen.has(f.kind)) return null;
    this.seen.add(f.kind);
    let s = `кадр ${n}: впервые вид «${f.kind}»`;
    if (f.kind === 'raw') s += ` ${f.width}×${f.height} в ${f.x},${f.y}`;
    return s;
  }
  static undecodable(n: number, bytes: number): string {
    return `кадр ${n}: не разобрался, ${bytes} Б`;
  }
  static noCanvas(n: number): string {
    return `кадр ${n}: холста ещё нет, рисовать некуда`;
  }
}

export const METRICS_INTERVAL_MS = 5000;
const MAX_SAMPLES = 2000;
const round = (v: number, digits: number) => Number(v.toFixed(digits));

/** The q-quantile of the samples: the value at min(n-1, ceil(n*q)-1) in ascending order, 0 for none. */
export function quantile(samples: readonly number[], q: number): number {
  if (!samples.length) return 0;
  const sorted = [...samples].sort((a, b) => a - b);
  return round(sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * q) - 1)], 3);
}

/** The view's own measurements, written every few seconds while it presents. */
export class RdpMetrics {
  private start: number;
  private frames = 0;
  private bytes = 0;
  private rawFrames = 0;
  private rawPixels = 0;
  private presents = 0;
  private decode: number[] = [];
  private draw: number[] = [];
  private present: number[] = [];
  constructor(private readonly now: () => number) {
    this.start = now();
  }
  message(bytes: number): void {
    this.frames++;
    this.bytes += bytes;
  }
  raw(width: number, height: number): void {
    this.rawFrames++;
    this.rawPixels += width * height;
  }
  decoded(ms: number): void {
    if (this.decode.length < MAX_SAMPLES) this.decode.push(ms);
  }
  drawn(ms: number): void {
    if (this.draw.length < MAX_SAMPLES) this.draw.push(ms);
  }
  presented(ms: number): void {
    this.presents++;
    if (this.present.length < MAX_SAMPLES) this.present.push(ms);
  }
  /** The note when the interval is over (or `force`, at the end), and a new interval begins. */
  take(shown: boolean, force = false): string | null {
    const t = this.now();
    const interval = t - this.start;
    if (!force && interval < METRICS_INTERVAL_MS) return null;
    const secs = interval > 0 ? interval / 1000 : 0;
    const note = {
      intervalMs: Math.round(interval),
      frames: this.frames,
      fps: secs ? round(this.frames / secs, 2) : 0,
      ipcMiBps: secs ? round(this.bytes / 1048576 / secs, 3) : 0,
      rawFrames: this.rawFrames,
      rawMegapixels: round(this.rawPixels / 1e6, 3),
      presents: this.presents,
      decodeP50Ms: quantile(this.decode, 0.5),
      decodeP95Ms: quantile(this.decode, 0.95),
      drawP50Ms: quantile(this.draw, 0.5),
      drawP95Ms: quantile(this.draw, 0.95),
      presentP50Ms: quantile(this.present, 0.5),
      presentP95Ms: quantile(this.present, 0.95),
      shown,
    };
    this.start = t;
    this.frames = this.bytes = this.rawFrames = this.rawPixels = this.presents = 0;
    this.decode = [];
    this.draw = [];
    this.present = [];
    return 'метрики UI ' + JSON.stringify(note);
  }
}

export function rdpStatus(phase: string, width: number, height: number): string {
  if (phase === 'live') return `${width}×${height}`;
  if (phase === 'connecting') return 'подключение…';
  if (phase === 'closed') return 'нет связи';
  return '';
}
