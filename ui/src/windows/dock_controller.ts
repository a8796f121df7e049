// The docking logic of one window. Every window runs its own controller; they
// coordinate only through the cross-window messages. The main window keeps
// the docked set (offsets of the windows that move with it) and the last
// reported geometry of every other window.

import {
  DETACH_THRESHOLD_PX,
  DRIFT_TOLERANCE_PX,
  ECHO_TOLERANCE_PX,
  GEO_REPORT_INTERVAL_MS,
  GESTURE_GAP_MS,
  QUIET_AFTER_SET_MS,
  RAISE_INTERVAL_MS,
  SETTLE_DELAY_MS,
  SUPPRESS_RESTORE_MS,
  groupOf,
  snapPosition,
  type WindowGeo,
} from './docking';
import { AUX_GEO, DOCK_DETACH, DOCK_MOVE, SUPPRESS_RESTORE, type MeasuredWindow, type Position } from './framework';
import { MAIN_LABEL } from './labels';

export interface DockEnv {
  readonly label: string;
  /** On Linux the host moves docked windows itself (windows_nudge_group). */
  readonly nudgeByHost: boolean;
  now(): number;
  /** Every window that can be measured, this one included. */
  measureAll(): Promise<MeasuredWindow[]>;
  measureSelf(): Promise<MeasuredWindow | null>;
  /** Moves this window so that its client area lands on (x, y). */
  moveSelfTo(x: number, y: number): Promise<void>;
  emit(event: string, payload: unknown): void;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  isMinimized(): Promise<boolean>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export interface DockMove {
  origin: string;
  dx: number;
  dy: number;
  members: string[];
  /** The host already moved the members; they only hold still for the quiet time. */
  nudged?: boolean;
}

/** How long the echo of a move we made may still arrive. */
const ECHO_LIFETIME_MS = 1000;

interface Offset {
  dx: number;
  dy: number;
}

export class DockController {
  private readonly env: DockEnv;
  private readonly isMain: boolean;
  private lastPos: Position | null = null;
  private size: { w: number; h: number } | null = null;
  private lastMoveAt = -Infinity;
  private quietUntil = 0;
  private echo: Position | null = null;
  private echoUntil = 0;
  private settleTimer: unknown = null;
  private settling = false;
  private settleAgain = false;
  // main window
  readonly docked = new Map<string, Offset>();
  readonly known = new Map<string, WindowGeo>();
  // detached windows
  private travel = 0;
  private detachSent = false;
  private lastReportAt = -Infinity;
  private pending: Offset = { dx: 0, dy: 0 };
  private following = false;
  // focus
  private suppressUntil = 0;
  private raiseRunning = false;
  private lastRaiseAt = -Infinity;

  constructor(env: DockEnv) {
    this.env = env;
    this.isMain = env.label === MAIN_LABEL;
  }

  /**
   * Starts docking: measures once so the window is known to the group. Nothing
   * snaps before the user has moved or resized a window.
   */
  start(): void {
    void this.measureOnly();
  }

  stop(): void {
    if (this.settleTimer !== null) this.env.clearTimer(this.settleTimer);
    this.settleTimer = null;
  }

  /** The window's move notification (client position). */
  moved(pos: Position): void {
    const t = this.env.now();
    const prev = this.lastPos;
    this.lastPos = { x: pos.x, y: pos.y };
    this.scheduleSettle();
    if (this.echo && t >= this.echoUntil) this.echo = null;
    if (this.echo && Math.abs(pos.x - this.echo.x) <= ECHO_TOLERANCE_PX && Math.abs(pos.y - this.echo.y) <= ECHO_TOLERANCE_PX) {
      this.echo = null;
      return;
    }
    if (t < this.quietUntil) return;
    if (!prev) return;
    const dx = pos.x - prev.x;
    const dy = pos.y - prev.y;
    if (dx === 0 && dy === 0) return;
    const newGesture = t - this.lastMoveAt > GESTURE_GAP_MS;
    this.lastMoveAt = t;
    if (this.isMain) {
      if (newGesture) this.recomputeDocked(prev);
      if (this.docked.size) this.moveMembers([...this.docked.keys()], dx, dy);
      return;
    }
    if (newGesture) {
      this.travel = 0;
      this.detachSent = false;
    }
    this.travel += Math.abs(dx) + Math.abs(dy);
    if (this.travel > DETACH_THRESHOLD_PX && !this.detachSent) {
      this.detachSent = true;
      this.env.emit(DOCK_DETACH, { label: this.env.label });
    }
    if (t - this.lastReportAt >= GEO_REPORT_INTERVAL_MS && this.size) {
      this.report({ x: pos.x, y: pos.y, ...this.size });
    }
  }

  resized(size?: { width: number; height: number }): void {
    if (size) this.size = { w: size.width, h: size.height };
    this.scheduleSettle();
  }

  /** A cross-window message (every window hears every message). */
  message(name: string, payload: unknown): void {
    const p = (payload ?? {}) as Record<string, unknown>;
    if (name === DOCK_MOVE) {
      const m = p as unknown as DockMove;
      if (m.origin === this.env.label || !Array.isArray(m.members) || !m.members.includes(this.env.label)) return;
      this.quietUntil = this.env.now() + QUIET_AFTER_SET_MS;
      if (m.nudged) return;
      this.pending.dx += Number(m.dx) || 0;
      this.pending.dy += Number(m.dy) || 0;
      void this.follow();
    } else if (name === SUPPRESS_RESTORE) {
      if (typeof p.until === 'number') this.suppressUntil = Math.max(this.suppressUntil, p.until);
    } else if (this.isMain && name === DOCK_DETACH) {
      if (typeof p.label === 'string') this.docked.delete(p.label);
    } else if (this.isMain && name === AUX_GEO) {
      const { label, x, y, w, h } = p as Record<string, number | string>;
      if (typeof label === 'string' && label !== MAIN_LABEL && [x, y, w, h].every((v) => typeof v === 'number')) {
        this.known.set(label, { label, x: x as number, y: y as number, w: w as number, h: h as number });
      }
    }
  }

  /** The window gained the focus. */
  async focused(): Promise<void> {
    if (this.env.now() < this.suppressUntil) return;
    const minimized = await this.env.isMinimized().catch(() => false);
    if (minimized) return;
    if (this.isMain) await this.env.invoke('windows_restore_minimized').catch(() => {});
    if (this.raiseRunning || this.env.now() - this.lastRaiseAt < RAISE_INTERVAL_MS) return;
    this.raiseRunning = true;
    this.lastRaiseAt = this.env.now();
    try {
      await this.env.invoke('windows_raise_group', { focused: this.env.label });
    } catch {
      // A failed raise leaves the windows where they are; nothing to tell.
    } finally {
      this.raiseRunning = false;
    }
  }

  /** Before the window minimizes itself: the group must not pop back up at once. */
  suppressRestore(): void {
    const until = this.env.now() + SUPPRESS_RESTORE_MS;
    this.suppressUntil = until;
    this.env.emit(SUPPRESS_RESTORE, { until });
  }

  private recomputeDocked(prev: Position): void {
    this.docked.clear();
    if (!this.size) return;
    const me: WindowGeo = { label: this.env.label, x: prev.x, y: prev.y, ...this.size };
    const all = [me, ...this.known.values()];
    for (const l of groupOf(me.label, all)) {
      if (l === me.label) continue;
      const g = this.known.get(l)!;
      this.docked.set(l, { dx: g.x - prev.x, dy: g.y - prev.y });
    }
  }

  private moveMembers(members: string[], dx: number, dy: number): void {
    for (const l of members) {
      const g = this.known.get(l);
      if (g) this.known.set(l, { ...g, x: g.x + dx, y: g.y + dy });
    }
    if (this.env.nudgeByHost) {
      this.env.emit(DOCK_MOVE, { origin: this.env.label, dx, dy, members, nudged: true } satisfies DockMove);
      this.env.invoke('windows_nudge_group', { members, dx, dy }).catch(() => {});
    } else {
      this.env.emit(DOCK_MOVE, { origin: this.env.label, dx, dy, members } satisfies DockMove);
    }
  }

  // Moves are applied one at a time; what arrives meanwhile is summed into one more step.
  private async follow(): Promise<void> {
    if (this.following) return;
    this.following = true;
    try {
      while (this.pending.dx !== 0 || this.pending.dy !== 0) {
        const { dx, dy } = this.pending;
        this.pending = { dx: 0, dy: 0 };
        const me = await this.env.measureSelf();
        if (!me) continue;
        const target = { x: me.x + dx, y: me.y + dy };
        this.quietUntil = this.env.now() + QUIET_AFTER_SET_MS;
        this.setEcho(target);
        await this.env.moveSelfTo(target.x, target.y).catch(() => {});
        this.lastPos = target;
      }
    } finally {
      this.following = false;
    }
  }

  private scheduleSettle(): void {
    if (this.settleTimer !== null) this.env.clearTimer(this.settleTimer);
    this.settleTimer = this.env.setTimer(() => {
      this.settleTimer = null;
      void this.settle();
    }, SETTLE_DELAY_MS);
  }

  /** Re-measures everything once the window has held still. */
  async settle(): Promise<void> {
    if (this.settling) {
      this.settleAgain = true;
      return;
    }
    this.settling = true;
    try {
      do {
        this.settleAgain = false;
        await this.settleOnce();
      } while (this.settleAgain);
    } finally {
      this.settling = false;
    }
  }

  private async settleOnce(): Promise<void> {
    const all = await this.env.measureAll().catch(() => [] as MeasuredWindow[]);
    const meM = all.find((w) => w.label === this.env.label);
    if (!meM) return;
    let me: WindowGeo = { label: meM.label, x: meM.x, y: meM.y, w: meM.w, h: meM.h };
    this.size = { w: me.w, h: me.h };
    this.lastPos = { x: me.x, y: me.y };
    const geos: WindowGeo[] = all.map((w) => ({ label: w.label, x: w.x, y: w.y, w: w.w, h: w.h }));
    const byLabel = new Map(geos.map((g) => [g.label, g]));

    if (this.isMain) {
      for (const l of [...this.docked.keys()]) if (!byLabel.has(l)) this.docked.delete(l);
      this.known.clear();
      for (const g of geos) if (g.label !== me.label) this.known.set(g.label, g);
      for (const [l, off] of this.docked) {
        const g = byLabel.get(l)!;
        const ex = me.x + off.dx;
        const ey = me.y + off.dy;
        if (Math.abs(g.x - ex) > DRIFT_TOLERANCE_PX || Math.abs(g.y - ey) > DRIFT_TOLERANCE_PX) {
          this.moveMembers([l], ex - g.x, ey - g.y);
          g.x = ex;
          g.y = ey;
        }
      }
    }

    const group = groupOf(me.label, geos);
    if (this.isMain) for (const l of this.docked.keys()) group.add(l);
    const others = geos.filter((g) => !group.has(g.label));
    const snap = snapPosition(me, others);
    if (snap.snapped) {
      const dx = snap.x - me.x;
      const dy = snap.y - me.y;
      this.quietUntil = this.env.now() + QUIET_AFTER_SET_MS;
      this.setEcho({ x: snap.x, y: snap.y });
      await this.env.moveSelfTo(snap.x, snap.y).catch(() => {});
      if (this.isMain) {
        const members = [...group].filter((l) => l !== me.label && byLabel.has(l));
        this.docked.clear();
        for (const l of members) {
          const g = byLabel.get(l)!;
          this.docked.set(l, { dx: g.x - me.x, dy: g.y - me.y });
        }
        if (members.length) this.moveMembers(members, dx, dy);
      }
      me = { ...me, x: snap.x, y: snap.y };
      this.lastPos = { x: me.x, y: me.y };
    }
    if (!this.isMain) this.report(me);
  }

  private setEcho(p: Position): void {
    this.echo = p;
    this.echoUntil = this.env.now() + ECHO_LIFETIME_MS;
  }

  private async measureOnly(): Promise<void> {
    const me = await this.env.measureSelf().catch(() => null);
    if (!me) return;
    this.size = { w: me.w, h: me.h };
    this.lastPos = { x: me.x, y: me.y };
    if (!this.isMain) this.report(me);
    else {
      const all = await this.env.measureAll().catch(() => [] as MeasuredWindow[]);
      for (const g of all) if (g.label !== me.label) this.known.set(g.label, { label: g.label, x: g.x, y: g.y, w: g.w, h: g.h });
    }
  }

  private report(r: { x: number; y: number; w: number; h: number }): void {
    this.lastReportAt = this.env.now();
    this.env.emit(AUX_GEO, { label: this.env.label, x: r.x, y: r.y, w: r.w, h: r.h });
  }
}
