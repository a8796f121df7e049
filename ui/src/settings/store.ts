// One window's copy of the settings, shared by every view in it: read once at
// start with the policy's locked keys beside it, changed locally at once, and
// sent to the native side as one patch shortly after the last change. Keys the
// administrator forces never leave the window.

export type Settings = Record<string, unknown>;

export const DEFAULT_FONT_FAMILY =
  '"Cascadia Code", Consolas, "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", monospace';

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  theme: 'GitHub Dark',
  fontSize: 14,
  fontFamily: DEFAULT_FONT_FAMILY,
  openLocalOnStart: false,
  autoReconnect: false,
  rdpNetworkProfile: 'vpn',
  rdpColorDepth: 16,
  rdpEconomy: true,
  rdpCaptureShortcuts: true,
  sidebarWidth: 270,
  sftpWidth: 380,
  autoCollapseSidebarOnConnect: true,
  autoCollapseWorkspaceRailOnConnect: false,
  keybindings: {},
  restoreTabsOnStart: false,
  localShell: 'auto',
  externalEditor: '',
  density: 'comfortable',
  auxInTaskbar: false,
  offline: false,
  sftpConcurrency: 4,
  groupOrder: [],
  collapsedGroups: [],
  restoreAuxOnStart: false,
  sftpShowHidden: false,
  sftpColOn: { name: true, ext: true, mode: true, size: true, mtime: true },
  sftpColWidths: { name: 200, ext: 64, mode: 52, size: 84, mtime: 136 },
  sftpSortCol: 'name',
  sftpSortDir: 'asc',
});

/** A quiet spell this long after the last change sends the pending patch. */
export const PATCH_DELAY_MS = 300;

export interface PolicyStatus {
  locked?: unknown;
  forbidSessionRecording?: boolean;
  forbidLocalTerminal?: boolean;
  [key: string]: unknown;
}

export interface SettingsBackend {
  get(): Promise<unknown>;
  set(patch: Settings): Promise<unknown>;
  policy(): Promise<unknown>;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** The forced keys of a policy answer: a list of keys, or an object of keys with their values. */
export function lockedKeysOf(locked: unknown): string[] {
  if (Array.isArray(locked)) return locked.filter((k): k is string => typeof k === 'string');
  if (locked && typeof locked === 'object') return Object.keys(locked);
  return [];
}

const isObject = (v: unknown): v is Settings => typeof v === 'object' && v !== null && !Array.isArray(v);

export class SettingsStore {
  private current: Settings;
  private lockedKeys = new Set<string>();
  private policyStatus: PolicyStatus = {};
  private pending: Settings | null = null;
  private timer: unknown = null;
  private readonly listeners = new Set<(s: Settings) => void>();
  private loadedFlag = false;
  /** False when the stored settings could not be read (counts as offline for the update check). */
  readable = true;
  /** The last failure of a patch, for the view that wants to show it. */
  lastError: unknown = null;

  constructor(
    private readonly backend: SettingsBackend,
    private readonly defaults: Readonly<Settings> = DEFAULT_SETTINGS,
    private readonly timers: Timers = realTimers,
    private readonly onSendError: (e: unknown) => void = () => {},
  ) {
    this.current = { ...defaults };
  }

  /** Reads the effective settings and the policy; a failing policy read means nothing is locked. */
  async load(): Promise<Settings> {
    const [settings, policy] = await Promise.all([
      this.backend.get().then(
        (v) => v,
        () => {
          this.readable = false;
          return null;
        },
      ),
      this.backend.policy().catch(() => null),
    ]);
    if (isObject(policy)) {
      this.policyStatus = policy as PolicyStatus;
      this.lockedKeys = new Set(lockedKeysOf((policy as PolicyStatus).locked));
    } else {
      this.policyStatus = {};
      this.lockedKeys = new Set();
    }
    // Changes made before the answer arrived stay on top of what was read.
    const local = this.pending ?? {};
    this.current = { ...this.defaults, ...(isObject(settings) ? settings : {}), ...local };
    this.loadedFlag = true;
    this.notify();
    return this.current;
  }

  get loaded(): boolean {
    return this.loadedFlag;
  }

  /** The current settings; a new object after every change, so it can be compared by identity. */
  get value(): Settings {
    return this.current;
  }

  get policy(): PolicyStatus {
    return this.policyStatus;
  }

  get locked(): ReadonlySet<string> {
    return this.lockedKeys;
  }

  isLocked(key: string): boolean {
    return this.lockedKeys.has(key);
  }

  /** Merges a change at once and schedules it to be saved; locked keys are dropped first. */
  change(patch: Settings): void {
    const allowed: Settings = {};
    for (const [k, v] of Object.entries(patch)) if (!this.lockedKeys.has(k)) allowed[k] = v;
    if (Object.keys(allowed).length === 0) return;
    this.current = { ...this.current, ...allowed };
    this.pending = { ...(this.pending ?? {}), ...allowed };
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => void this.flush(), PATCH_DELAY_MS);
    this.notify();
  }

  /** Sends the pending patch now (the view is ending, or the quiet spell is over). Never rejects. */
  async flush(): Promise<void> {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    const patch = this.pending;
    this.pending = null;
    if (!patch) return;
    try {
      await this.backend.set(patch);
      this.lastError = null;
    } catch (e) {
      this.lastError = e;
      this.onSendError(e);
    }
  }

  subscribe(fn: (s: Settings) => void): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }

  private notify(): void {
    for (const fn of [...this.listeners]) fn(this.current);
  }
}
