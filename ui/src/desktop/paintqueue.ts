// Frames of a remote screen between their arrival and their paint. Pictures decode
// ahead, a few at a time, oldest first. A rectangle is painted as soon as it is ready
// unless something that is not a rectangle (a copy, which reads the screen, a resize,
// which replaces it, and the rest) waits before it: a small plain rectangle, such as
// what a key changed, never stands behind the decoding of an earlier picture that it
// overlaps. The earlier one, once it comes, is painted only where no later rectangle
// has been painted yet, so the screen ends as if everything had been painted in
// arrival order. A rectangle that a later one (already arrived) covers wholly, with
// nothing between them that reads the screen or replaces it, is neither decoded nor
// drawn: it would be on the screen for no time at all. A view that falls behind a
// full-screen flood thus decodes only the newest screen. A resize to another size
// lets go of every rectangle and copy still waiting before it: they paint a screen that
// no longer exists, and the new size would otherwise show only after all of them.

import type { Frame } from './frames';

type Painted = Extract<Frame, { kind: 'raw' | 'jpeg' }>;

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

function covers(a: Rect, b: Rect): boolean {
  return a.x <= b.x && a.y <= b.y && a.x + a.width >= b.x + b.width && a.y + a.height >= b.y + b.height;
}

/** Whether frames[i] is a rectangle that a later frame paints over wholly before anything reads or replaces it. */
export function coveredLater(frames: readonly Frame[], i: number): boolean {
  const f = frames[i];
  if (!f || (f.kind !== 'raw' && f.kind !== 'jpeg')) return false;
  for (let j = i + 1; j < frames.length; j++) {
    const g = frames[j];
    if (g.kind === 'copy' || g.kind === 'resize' || g.kind === 'closed') return false;
    if ((g.kind === 'raw' || g.kind === 'jpeg') && covers(g, f)) return true;
  }
  return false;
}

function overlaps(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

/** What of `a` lies outside `b`, as disjoint rectangles (bands above and below, then pieces left and right). */
export function subtractRect(a: Rect, b: Rect): Rect[] {
  if (!overlaps(a, b)) return [a];
  const out: Rect[] = [];
  const ax2 = a.x + a.width, ay2 = a.y + a.height, bx2 = b.x + b.width, by2 = b.y + b.height;
  if (b.y > a.y) out.push({ x: a.x, y: a.y, width: a.width, height: b.y - a.y });
  if (by2 < ay2) out.push({ x: a.x, y: by2, width: a.width, height: ay2 - by2 });
  const top = Math.max(a.y, b.y), bottom = Math.min(ay2, by2);
  if (b.x > a.x) out.push({ x: a.x, y: top, width: b.x - a.x, height: bottom - top });
  if (bx2 < ax2) out.push({ x: bx2, y: top, width: ax2 - bx2, height: bottom - top });
  return out;
}

/** The parts of `r` that none of `over` covers. */
export function uncoveredParts(r: Rect, over: readonly Rect[]): Rect[] {
  let parts: Rect[] = [{ x: r.x, y: r.y, width: r.width, height: r.height }];
  for (const o of over) parts = parts.flatMap((p) => subtractRect(p, o));
  return parts;
}

const isPainted = (f: Frame): f is Painted => f.kind === 'raw' || f.kind === 'jpeg';

interface Entry<P, T> {
  f: Frame;
  tag: T;
  picture?: Promise<P | null>;
  settled?: boolean;
  // Its turn came (it led the queue uncovered): it is painted whatever arrives later.
  due?: boolean;
  // A later rectangle, with nothing between them that reads or replaces the screen,
  // covers it wholly (what coveredLater tells, kept as the later one arrives).
  covered?: boolean;
  // Later rectangles already painted over part of it.
  over?: Rect[];
}

export class PaintQueue<P, T = undefined> {
  private queue: Entry<P, T>[] = [];
  private decoding = 0;
  private painting = false;
  private closed = false;
  /** Rectangles skipped because a later one covered them. */
  superseded = 0;
  /** Rectangles and copies let go because a resize replaced their screen. */
  replaced = 0;
  // Entries marked covered, perhaps a few more (see nextPaintable).
  private covered = 0;
  // The size the last resize pushed named.
  private size?: { width: number; height: number };

  constructor(
    private readonly decode: (f: Extract<Frame, { kind: 'jpeg' }>) => Promise<P | null>,
    // A picture whose decoding failed reaches the painter as a rejected promise. `parts`
    // (never empty) are the only places of a rectangle to paint, later ones having been
    // painted over the rest; none means all of it.
    private readonly paint: (f: Frame, tag: T, picture?: Promise<P | null>, parts?: readonly Rect[]) => void | Promise<void>,
    private readonly discard: (p: P) => void,
    private readonly maxDecoding = 3,
  ) {}

  push(f: Frame, tag: T): void {
    if (this.closed) return;
    if (f.kind === 'resize') {
      const before = this.size;
      this.size = { width: f.width, height: f.height };
      if (before && (before.width !== f.width || before.height !== f.height)) this.dropScreen();
    }
    this.markCovered(f);
    this.queue.push({ f, tag });
    this.startDecodes();
    void this.drain();
  }

  /** Frames waiting, painted or decoding ones not counted. */
  get waiting(): number {
    return this.queue.length;
  }

  /** Nothing more is painted; pictures still decoding are let go when they finish. */
  close(): void {
    this.closed = true;
    for (const e of this.queue) this.drop(e);
    this.queue = [];
  }

  // What paints or reads the old screen goes; the rest (cursor, clipboard, bell, an
  // earlier resize) keeps its place.
  private dropScreen(): void {
    this.queue = this.queue.filter((e) => {
      if (!isPainted(e.f) && e.f.kind !== 'copy') return true;
      this.replaced++;
      this.drop(e);
      return false;
    });
  }

  private drop(e: Entry<P, T>): void {
    void e.picture?.then((p) => p !== null && this.discard(p), () => {});
  }

  private startDecode(e: Entry<P, T>): void {
    if (e.f.kind !== 'jpeg' || e.picture) return;
    this.decoding++;
    const settle = () => {
      e.settled = true;
      this.decoding--;
      this.startDecodes();
      void this.drain();
    };
    e.picture = this.decode(e.f);
    void e.picture.then(settle, settle);
  }

  // Marks what `f`, about to join the end of the queue, covers. Asking coveredLater of
  // every entry at every push and paint cost the square of the queue: at 4K a flood
  // queues a few hundred rectangles a screen, and the page spent most of its time
  // there, so far behind that a new screen size reached it seconds late. Once covered,
  // an entry stays so: the later rectangle leaves the queue only by being painted,
  // which drops what it covers.
  private markCovered(f: Frame): void {
    if (!isPainted(f)) return;
    for (let i = this.queue.length - 1; i >= 0; i--) {
      const e = this.queue[i];
      if (e.f.kind === 'copy' || e.f.kind === 'resize' || e.f.kind === 'closed') return;
      if (!e.covered && isPainted(e.f) && covers(f, e.f)) {
        e.covered = true;
        this.covered++;
      }
    }
  }

  private startDecodes(): void {
    if (this.decoding >= this.maxDecoding) return;
    for (let i = 0; i < this.queue.length && this.decoding < this.maxDecoding; i++) {
      const e = this.queue[i];
      if (e.picture || e.f.kind !== 'jpeg' || e.covered) continue;
      this.startDecode(e);
    }
  }

  // Drops what later rectangles cover, then gives the first entry that may be painted
  // now, or -1 while everything paintable still decodes.
  private nextPaintable(): number {
    if (this.covered > 0) {
      this.queue = this.queue.filter((e) => {
        if (!e.covered || e.due) return true;
        this.superseded++;
        this.drop(e);
        return false;
      });
      // Those left are due; they go when painted, and a count above the truth costs
      // one more pass.
      this.covered = this.queue.reduce((n, e) => n + (e.covered ? 1 : 0), 0);
    }
    const head = this.queue[0];
    if (!head) return -1;
    head.due = true;
    // The head waits for nothing but its own picture, decoded even past the limit.
    this.startDecode(head);
    if (head.f.kind !== 'jpeg' || head.settled) return 0;
    for (let i = 1; i < this.queue.length; i++) {
      const e = this.queue[i];
      // Nothing passes what reads or replaces the screen.
      if (!isPainted(e.f)) return -1;
      if (e.f.kind !== 'jpeg' || e.settled) return i;
    }
    return -1;
  }

  // Marks `f` painted over the earlier rectangles still waiting, and lets go of those it
  // leaves nothing of.
  private paintedOver(f: Painted, before: number): void {
    for (let j = 0; j < before; j++) {
      const e = this.queue[j];
      if (!isPainted(e.f) || !overlaps(e.f, f)) continue;
      (e.over ??= []).push({ x: f.x, y: f.y, width: f.width, height: f.height });
      if (uncoveredParts(e.f, e.over).length > 0) continue;
      this.superseded++;
      this.drop(e);
      this.queue.splice(j, 1);
      j--;
      before--;
    }
  }

  private async drain(): Promise<void> {
    if (this.painting) return;
    this.painting = true;
    try {
      while (!this.closed) {
        const i = this.nextPaintable();
        if (i < 0) break;  // a picture's decoding ends the wait
        const [e] = this.queue.splice(i, 1);
        const parts = e.over && isPainted(e.f) ? uncoveredParts(e.f, e.over) : undefined;
        if (isPainted(e.f)) this.paintedOver(e.f, i);
        await this.paint(e.f, e.tag, e.picture, parts);
      }
    } finally {
      this.painting = false;
    }
  }
}
