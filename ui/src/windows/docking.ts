// Pure geometry of the window group: which windows touch, which group a
// window belongs to, and where a window snaps. All rectangles are client
// areas in physical pixels.

export const SNAP_DISTANCE_PX = 22;
export const TOUCH_TOLERANCE_PX = 4;
export const SETTLE_DELAY_MS = 220;
/** A move this long after the previous one starts a new drag gesture. */
export const GESTURE_GAP_MS = 320;
/** After a move we made ourselves, our own move events are not the user's. */
export const QUIET_AFTER_SET_MS = 400;
export const DETACH_THRESHOLD_PX = 6;
export const GEO_REPORT_INTERVAL_MS = 60;
/** A docked window further than this from its place is put back. */
export const DRIFT_TOLERANCE_PX = 2;
/** A move event this close to a position we set is the echo of our own move. */
export const ECHO_TOLERANCE_PX = 3;
export const SUPPRESS_RESTORE_MS = 1200;
export const RAISE_INTERVAL_MS = 400;
export const MINIMIZED_POLL_MS = 1500;

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface WindowGeo extends Rect {
  label: string;
}

function rangesMeet(a0: number, a1: number, b0: number, b1: number, tol: number): boolean {
  return a0 <= b1 + tol && b0 <= a1 + tol;
}

const near = (a: number, b: number, tol: number) => Math.abs(a - b) <= tol;

export function touches(a: Rect, b: Rect, tol = TOUCH_TOLERANCE_PX): boolean {
  const side =
    rangesMeet(a.y, a.y + a.h, b.y, b.y + b.h, tol) && (near(a.x + a.w, b.x, tol) || near(b.x + b.w, a.x, tol));
  const stacked =
    rangesMeet(a.x, a.x + a.w, b.x, b.x + b.w, tol) && (near(a.y + a.h, b.y, tol) || near(b.y + b.h, a.y, tol));
  return side || stacked;
}

/** Labels reachable from `label` through touching windows, itself included. */
export function groupOf(label: string, windows: readonly WindowGeo[]): Set<string> {
  const byLabel = new Map(windows.map((w) => [w.label, w]));
  const group = new Set<string>();
  if (!byLabel.has(label)) return group;
  const todo = [label];
  group.add(label);
  while (todo.length) {
    const cur = byLabel.get(todo.pop()!)!;
    for (const w of windows) {
      if (!group.has(w.label) && touches(cur, w)) {
        group.add(w.label);
        todo.push(w.label);
      }
    }
  }
  return group;
}

/**
 * Snaps one axis: position p with extent s against others (position q, extent t).
 * Each other offers q, q+t-s, q-s, q+t and their centres aligned; the nearest
 * within the snap distance wins, a later one only when strictly nearer.
 */
export function snapAxis(p: number, s: number, others: ReadonlyArray<readonly [number, number]>, dist = SNAP_DISTANCE_PX): number {
  let best = p;
  let bestD = Infinity;
  for (const [q, t] of others) {
    for (const c of [q, q + t - s, q - s, q + t, q + t / 2 - s / 2]) {
      const d = Math.abs(c - p);
      if (d <= dist && d < bestD) {
        best = c;
        bestD = d;
      }
    }
  }
  return Math.round(best);
}

export interface SnapResult {
  x: number;
  y: number;
  snapped: boolean;
}

/** Where `self` snaps against the given windows (those outside its group). */
export function snapPosition(self: Rect, others: readonly Rect[]): SnapResult {
  const x = snapAxis(self.x, self.w, others.map((o) => [o.x, o.w] as const));
  const y = snapAxis(self.y, self.h, others.map((o) => [o.y, o.h] as const));
  const snapped = Math.abs(x - self.x) >= 1 || Math.abs(y - self.y) >= 1;
  return { x: snapped ? x : self.x, y: snapped ? y : self.y, snapped };
}
