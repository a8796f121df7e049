// One window's copy of the settings: read once at start with the policy's
// locked keys beside it; a change drops locked keys, merges at once and goes
// out as one patch 300 ms after the last change.

export type SettingsObj = Record<string, unknown>;

export interface SettingsBackend {
  get(): Promise<SettingsObj>;
  set(patch: SettingsObj): Promise<unknown>;
  policy(): Promise<{ locked?: unknown } | null>;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const PATCH_DELAY_MS = 300;

/** The forced keys of a policy answer: a list of keys, or an object of keys with their values. */
export function lockedKeysOf(locked: unknown): string[] {
  if (Array.isArray(locked)) return locked.filter((k): k is string => typeof k === 'string');
  if (locked && typeof locked === 'object') return Object.keys(locked);
  return [];
}

export class SettingsStore {
  settings: SettingsObj;
  locked: Set<string> = new Set();
  private pending: SettingsObj = {};
  private timer: unknown = null;
  private readonly listeners = new Set<(s: SettingsObj) => void>();
  /** The last failure of a patch, for the view that wants to show it. */
  lastError: unknown = null;

  constructor(
    private readonly backend: SettingsBackend,
    defaults: SettingsObj = {},
    private readonly timers: Timers = realTimers,
  ) {
    this.settings = { ...defaults };
  }

  async load(): Promise<void> {
    const [s, p] = await Promise.all([
      this.backend.get().catch(() => null),
      // A failing policy read means no locked keys.
      this.backend.policy().catch(() => null),
    ]);
    if (s && typeof s === 'object') this.settings = { ...this.settings, ...s };
    this.locked = new Set(lockedKeysOf(p?.locked));
    this.notify();
  }

  isLocked(key: string): boolean {
    return this.locked.has(key);
  }

  change(patch: SettingsObj): void {
    const kept = Object.fromEntries(Object.entries(patch).filter(([k]) => !this.locked.has(k)));
    if (Object.keys(kept).length === 0) return;
    this.settings = { ...this.settings, ...kept };
    this.pending = { ...this.pending, ...kept };
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => void this.flush(), PATCH_DELAY_MS);
    this.notify();
  }

  /** Sends the pending patch now (also when the view ends). */
  async flush(): Promise<void> {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    const patch = this.pending;
    this.pending = {};
    if (Object.keys(patch).length === 0) return;
    try {
      await this.backend.set(patch);
      this.lastError = null;
    } catch (e) {
      this.lastError = e;
    }
  }

  subscribe(fn: (s: SettingsObj) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private notify(): void {
    for (const fn of [...this.listeners]) fn(this.settings);
  }
}
