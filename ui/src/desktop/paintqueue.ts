// Frames of a remote screen between their arrival and their paint. Pictures decode
// ahead, a few at a time, oldest first, and everything is painted strictly in arrival
// order. A rectangle that a later one (already arrived) covers wholly, with nothing
// between them that reads the screen (a copy) or replaces it (a resize), is neither
// decoded nor drawn: it would be on the screen for no time at all. A view that falls
// behind a full-screen flood thus decodes only the newest screen, and what a key
// changed shows up after one picture rather than after every stale one before it.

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

interface Entry<P, T> {
  f: Frame;
  tag: T;
  picture?: Promise<P | null>;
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

  private startDecodes(): void {
    if (this.decoding >= this.maxDecoding) return;
    const frames = this.queue.map((e) => e.f);
    for (let i = 0; i < this.queue.length && this.decoding < this.maxDecoding; i++) {
      const e = this.queue[i];
      if (e.picture || e.f.kind !== 'jpeg' || coveredLater(frames, i)) continue;
      this.decoding++;
      const settle = () => {
        this.decoding--;
        this.startDecodes();
      };
      e.picture = this.decode(e.f);
      void e.picture.then(settle, settle);
    }
  }

  private skipHead(): boolean {
    if (!coveredLater(this.queue.map((e) => e.f), 0)) return false;
    this.superseded++;
    this.drop(this.queue.shift()!);
    return true;
  }

  private async drain(): Promise<void> {
    if (this.painting) return;
    this.painting = true;
    try {
      while (!this.closed && this.queue.length > 0) {
        if (this.skipHead()) continue;
        const e = this.queue[0];
        if (e.f.kind === 'jpeg' && !e.picture) this.startDecodes();
        if (e.f.kind === 'jpeg' && !e.picture) e.picture = this.decode(e.f);
        if (e.picture) await e.picture.catch(() => null);
        // Once its turn has come a picture is painted even if a newer screen arrives
        // while it decodes: under a flood faster than the decoding nothing would
        // ever be shown otherwise.
        if (this.closed) break;  // closing let it go
        this.queue.shift();
        await this.paint(e.f, e.tag, e.picture);
      }
    } finally {
      this.painting = false;
    }
  }
}
