// Terminals outlive their React elements: a pane moved in the tree, or a tab
// detached, unmounts and mounts again within a moment. A terminal whose
// element goes away is kept for a short window; if nothing takes it back it
// is disposed and its session closed.

export const REATTACH_WINDOW_MS = 120;

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

interface Entry<T> {
  value: T;
  attached: number;
  timer: unknown;
}

export class TerminalRegistry<T> {
  private readonly entries = new Map<string, Entry<T>>();

  constructor(
    private readonly timers: Timers,
    private readonly release: (key: string, value: T) => void,
  ) {}

  static key(paneId: string, gen: number): string {
    return `${paneId}#${gen}`;
  }

  /** The kept value of `key`, or a new one from `make`; either way it counts as attached. */
  attach(key: string, make: () => T): T {
    let e = this.entries.get(key);
    if (!e) {
      e = { value: make(), attached: 0, timer: null };
      this.entries.set(key, e);
    }
    if (e.timer !== null) {
      this.timers.clear(e.timer);
      e.timer = null;
    }
    e.attached += 1;
    return e.value;
  }

  get(key: string): T | undefined {
    return this.entries.get(key)?.value;
  }

  /** An element let go of `key`; without a new attach within the window it is released. */
  detach(key: string): void {
    const e = this.entries.get(key);
    if (!e) return;
    e.attached = Math.max(0, e.attached - 1);
    if (e.attached > 0 || e.timer !== null) return;
    e.timer = this.timers.set(() => {
      e.timer = null;
      if (e.attached > 0 || this.entries.get(key) !== e) return;
      this.entries.delete(key);
      this.release(key, e.value);
    }, REATTACH_WINDOW_MS);
  }

  /** Releases at once (the pane was closed on purpose). */
  drop(key: string): void {
    const e = this.entries.get(key);
    if (!e) return;
    if (e.timer !== null) this.timers.clear(e.timer);
    this.entries.delete(key);
    this.release(key, e.value);
  }
}
