// Frames of a remote screen between their arrival and their paint. Pictures decode
// ahead, a few at a time, oldest first. A rectangle is painted once it is ready and
// no earlier one still waiting overlaps it: the bands of one screen never overlap,
// so a picture that decoded early (or a small plain rectangle, such as what a key
// changed) does not stand behind the decoding of the screen's other bands, while
// rectangles that do overlap, copies, resizes and everything else keep their arrival
// order. A rectangle that a later one (already arrived) covers wholly, with nothing
// between them that reads the screen (a copy) or replaces it (a resize), is neither
// decoded nor drawn: it would be on the screen for no time at all. A view that falls
// behind a full-screen flood thus decodes only the newest screen.

import type { Frame } from './frames';

type Painted = Extract<Frame, { kind: 'raw' | 'jpeg' }>;

function covers(a: Painted, b: Painted): boolean {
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

function overlaps(a: Painted, b: Painted): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

const isPainted = (f: Frame): f is Painted => f.kind === 'raw' || f.kind === 'jpeg';

interface Entry<P, T> {
  f: Frame;
  tag: T;
  picture?: Promise<P | null>;
  settled?: boolean;
  // Its turn came (it led the queue uncovered): it is painted whatever arrives later.
  due?: boolean;
}

export class PaintQueue<P, T = undefined> {
  private queue: Entry<P, T>[] = [];
  private decoding = 0;
  private painting = false;
  private closed = false;
  /** Rectangles skipped because a later one covered them. */
  superseded = 0;

  constructor(
    private readonly decode: (f: Extract<Frame, { kind: 'jpeg' }>) => Promise<P | null>,
    // A picture whose decoding failed reaches the painter as a rejected promise.
    private readonly paint: (f: Frame, tag: T, picture?: Promise<P | null>) => void | Promise<void>,
    private readonly discard: (p: P) => void,
    private readonly maxDecoding = 3,
  ) {}

  push(f: Frame, tag: T): void {
    if (this.closed) return;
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

  private startDecodes(): void {
    if (this.decoding >= this.maxDecoding) return;
    const frames = this.queue.map((e) => e.f);
    for (let i = 0; i < this.queue.length && this.decoding < this.maxDecoding; i++) {
      const e = this.queue[i];
      if (e.picture || e.f.kind !== 'jpeg' || coveredLater(frames, i)) continue;
      this.startDecode(e);
    }
  }

  // Drops what later rectangles cover, then gives the first entry that may be painted
  // now, or -1 while everything paintable still decodes.
  private nextPaintable(): number {
    for (let i = 0; i < this.queue.length; i++) {
      const e = this.queue[i];
      if (!e.due && coveredLater(this.queue.map((q) => q.f), i)) {
        this.superseded++;
        this.drop(e);
        this.queue.splice(i, 1);
        i--;
      }
    }
    const head = this.queue[0];
    if (!head) return -1;
    head.due = true;
    // The head waits for nothing but its own picture, decoded even past the limit.
    this.startDecode(head);
    if (head.f.kind !== 'jpeg' || head.settled) return 0;
    for (let i = 1; i < this.queue.length; i++) {
      const e = this.queue[i];
      const f = e.f;
      if (!isPainted(f)) return -1;
      let blocked = false;
      for (let j = 0; j < i && !blocked; j++) {
        const g = this.queue[j].f;
        blocked = !isPainted(g) || overlaps(g, f);
      }
      if (blocked) continue;
      if (f.kind !== 'jpeg' || e.settled) return i;
    }
    return -1;
  }

  private async drain(): Promise<void> {
    if (this.painting) return;
    this.painting = true;
    try {
      while (!this.closed) {
        const i = this.nextPaintable();
        if (i < 0) break;  // a picture's decoding ends the wait
        const [e] = this.queue.splice(i, 1);
        await this.paint(e.f, e.tag, e.picture);
      }
    } finally {
      this.painting = false;
    }
  }
}
