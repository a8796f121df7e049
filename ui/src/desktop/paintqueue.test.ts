import { describe, expect, it } from 'vitest';
import type { Frame } from './frames';
import { coveredLater, PaintQueue, subtractRect, uncoveredParts, type Rect } from './paintqueue';

const jpeg = (x: number, y: number, width: number, height: number): Frame => ({ kind: 'jpeg', x, y, width, height, data: new Uint8Array([x, y]) });
const raw = (x: number, y: number, width: number, height: number): Frame => ({ kind: 'raw', x, y, width, height, pixels: new Uint8ClampedArray(width * height * 4) });
const copy: Frame = { kind: 'copy', x: 0, y: 0, width: 10, height: 10, srcX: 5, srcY: 5 };
const resize: Frame = { kind: 'resize', width: 100, height: 100 };
const cursor: Frame = { kind: 'cursor', x: 0, y: 0, width: 1, height: 1, pixels: new Uint8ClampedArray(4) };

const coverCases: [string, Frame[], number, boolean][] = [
    ['the same rectangle again', [jpeg(0, 0, 10, 10), jpeg(0, 0, 10, 10)], 0, true],
    ['a larger raw one', [jpeg(2, 2, 4, 4), raw(0, 0, 10, 10)], 0, true],
    ['a cursor between does not matter', [jpeg(0, 0, 10, 10), cursor, jpeg(0, 0, 10, 10)], 0, true],
    ['covered by two halves only', [jpeg(0, 0, 10, 10), jpeg(0, 0, 5, 10), jpeg(5, 0, 5, 10)], 0, false],
    ['overlapping by one pixel less', [jpeg(0, 0, 10, 10), jpeg(1, 0, 10, 10)], 0, false],
    ['a copy between reads the screen', [jpeg(0, 0, 10, 10), copy, jpeg(0, 0, 10, 10)], 0, false],
    ['a resize between', [jpeg(0, 0, 10, 10), resize, jpeg(0, 0, 10, 10)], 0, false],
    ['the newest one', [jpeg(0, 0, 10, 10), jpeg(0, 0, 10, 10)], 1, false],
    ['a copy is never skipped', [copy, jpeg(0, 0, 100, 100)], 0, false],
];

describe('coveredLater', () => {
  it.each(coverCases)('%s', (_name, frames, i, expected) => {
    expect(coveredLater(frames, i)).toBe(expected);
  });
});

const area = (rs: readonly Rect[]) => rs.reduce((n, r) => n + r.width * r.height, 0);
const r = (x: number, y: number, width: number, height: number): Rect => ({ x, y, width, height });

describe('subtractRect and uncoveredParts', () => {
  it.each<[string, Rect, Rect, number]>([
    ['apart', r(0, 0, 10, 10), r(20, 20, 5, 5), 100],
    ['touching an edge', r(0, 0, 10, 10), r(10, 0, 5, 10), 100],
    ['a hole in the middle', r(0, 0, 10, 10), r(4, 4, 2, 2), 96],
    ['over a corner', r(0, 0, 10, 10), r(5, 5, 10, 10), 75],
    ['across the whole height', r(0, 0, 10, 10), r(3, -5, 2, 30), 80],
    ['wholly', r(2, 2, 4, 4), r(0, 0, 10, 10), 0],
  ])('%s', (_name, a, b, left) => {
    const parts = subtractRect(a, b);
    expect(area(parts)).toBe(left);
    // The pieces lie inside a, outside b, and never overlap each other.
    for (const p of parts) {
      expect(p.width > 0 && p.height > 0).toBe(true);
      expect(p.x >= a.x && p.y >= a.y && p.x + p.width <= a.x + a.width && p.y + p.height <= a.y + a.height).toBe(true);
      expect(subtractRect(p, b)).toEqual([p]);
    }
    for (let i = 0; i < parts.length; i++) for (let j = i + 1; j < parts.length; j++) expect(subtractRect(parts[i], parts[j])).toEqual([parts[i]]);
  });

  it('leaves nothing once overlapping later rectangles cover it together', () => {
    expect(area(uncoveredParts(r(0, 0, 10, 10), [r(0, 0, 6, 10), r(4, 0, 6, 6)]))).toBe(16);
    expect(uncoveredParts(r(0, 0, 10, 10), [r(0, 0, 6, 10), r(4, 0, 6, 6), r(5, 5, 5, 5)])).toEqual([]);
  });
});

// A decoder whose pictures the test finishes by hand.
function harness(maxDecoding = 2) {
  const pending: Array<{ f: Frame; resolve(v: string): void; reject(e: Error): void }> = [];
  const painted: string[] = [];
  const discarded: string[] = [];
  const q = new PaintQueue<string, string>(
    (f) => new Promise((resolve, reject) => pending.push({ f, resolve, reject })),
    async (_f, tag, picture, parts) => {
      const p = picture ? await picture.catch(() => 'failed') : '';
      painted.push((p ? `${tag}:${p}` : tag) + (parts ? `/${area(parts)}` : ''));
    },
    (p) => discarded.push(p),
    maxDecoding,
  );
  return { q, pending, painted, discarded };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('PaintQueue', () => {
  it('paints in arrival order whatever order pictures finish in', async () => {
    const h = harness(3);
    h.q.push(jpeg(0, 0, 5, 5), 'a');
    h.q.push(copy, 'b');
    h.q.push(jpeg(5, 5, 5, 5), 'c');
    expect(h.pending).toHaveLength(2);
    h.pending[1].resolve('C');
    await settle();
    expect(h.painted).toEqual([]);
    h.pending[0].resolve('A');
    await settle();
    expect(h.painted).toEqual(['a:A', 'b', 'c:C']);
  });

  // The head picture 'a' (0,0 10x10) is still decoding when the others arrive; what
  // passes it is painted first, and 'a' then only where it was not painted over.
  it.each<[string, Frame, string[]]>([
    ['a plain band beside it', raw(10, 0, 10, 10), ['b', 'a:A']],
    ['a plain rectangle over it', raw(5, 5, 10, 10), ['b', 'a:A/75']],
    ['a plain rectangle touching its edge', raw(0, 10, 10, 10), ['b', 'a:A']],
    ['a picture over it, decoded first', jpeg(0, 5, 10, 10), ['b:B', 'a:A/50']],
    ['a cursor shape', cursor, ['a:A', 'b']],
    ['a copy', copy, ['a:A', 'b']],
  ])('%s', async (_name, f, order) => {
    const h = harness(3);
    h.q.push(jpeg(0, 0, 10, 10), 'a');
    h.q.push(f, 'b');
    h.pending[1]?.resolve('B');
    await settle();
    expect(h.painted.length).toBe(order[0] === 'b' || order[0] === 'b:B' ? 1 : 0);
    h.pending[0].resolve('A');
    await settle();
    expect(h.painted).toEqual(order);
  });

  it('lets go of an earlier picture that later ones painted over wholly', async () => {
    const h = harness(3);
    h.q.push(jpeg(0, 0, 10, 10), 'a');
    h.q.push(raw(0, 0, 6, 10), 'b');
    h.q.push(raw(5, 0, 5, 10), 'c');
    await settle();
    expect(h.painted).toEqual(['b', 'c']);
    h.pending[0].resolve('A');
    await settle();
    expect(h.painted).toEqual(['b', 'c']);
    expect(h.discarded).toEqual(['A']);
    expect(h.q.superseded).toBe(1);
  });

  it('keeps the order behind a copy that waits, even for rectangles apart from everything', async () => {
    const h = harness(3);
    h.q.push(jpeg(0, 0, 10, 10), 'a');
    h.q.push(copy, 'b');
    h.q.push(raw(50, 50, 5, 5), 'c');
    await settle();
    expect(h.painted).toEqual([]);
    h.pending[0].resolve('A');
    await settle();
    expect(h.painted).toEqual(['a:A', 'b', 'c']);
  });

  // The queue keeps what is covered as rectangles arrive instead of asking coveredLater
  // at every turn; it must skip exactly what that tells.
  it.each(coverCases)('skips as coveredLater tells: %s', async (_name, frames, i, expected) => {
    const h = harness(1);
    // Decoding first, so that all the frames below are waiting when their turn comes.
    h.q.push(jpeg(200, 200, 1, 1), 'first');
    frames.forEach((f, k) => h.q.push(f, String(k)));
    for (let k = 0; k < h.pending.length; k++) {
      h.pending[k].resolve(`p${k}`);
      await settle();
    }
    expect(h.painted.some((p) => p.split(/[:/]/)[0] === String(i))).toBe(!expected);
  });

  it('decodes no more than its limit at once, oldest first', async () => {
    const h = harness(2);
    for (const t of ['a', 'b', 'c']) h.q.push(jpeg(t.charCodeAt(0), 0, 1, 1), t);
    expect(h.pending.map((p) => p.f)).toEqual([jpeg(97, 0, 1, 1), jpeg(98, 0, 1, 1)]);
    h.pending[0].resolve('A');
    await settle();
    expect(h.pending).toHaveLength(3);
  });

  it('skips screens a newer one covers, but not the one painted last', async () => {
    const h = harness(1);
    h.q.push(jpeg(0, 0, 10, 10), '1');
    h.q.push(jpeg(0, 0, 10, 10), '2');
    h.q.push(jpeg(0, 0, 10, 10), '3');
    h.q.push(jpeg(0, 0, 10, 10), '4');
    h.pending[0].resolve('one');
    await settle();
    // 2 and 3 were covered by 4 before their turn came; 4 is decoded next.
    expect(h.pending).toHaveLength(2);
    h.pending[1].resolve('four');
    await settle();
    expect(h.painted).toEqual(['1:one', '4:four']);
    expect(h.q.superseded).toBe(2);
  });

  it('paints the picture whose turn came while a newer one waits', async () => {
    const h = harness(2);
    h.q.push(jpeg(0, 0, 10, 10), '1');
    h.q.push(jpeg(0, 0, 10, 10), '2');
    h.q.push(jpeg(0, 0, 10, 10), '3');
    h.pending[1].resolve('two');
    h.pending[0].resolve('one');
    await settle();
    expect(h.painted).toEqual(['1:one']);
    expect(h.discarded).toEqual(['two']);
    h.pending[2].resolve('three');
    await settle();
    expect(h.painted).toEqual(['1:one', '3:three']);
  });

  // A big screen's pictures are still decoding when the server changes its size: the
  // new size is shown at once, not after the old screen has been worked through.
  it('a resize to another size lets go of the old screen still waiting', async () => {
    const h = harness(2);
    h.q.push({ kind: 'resize', width: 3840, height: 2160 }, 'r1');
    h.q.push(jpeg(0, 0, 3840, 1080), 'a');
    h.q.push(jpeg(0, 1080, 3840, 1080), 'b');
    h.q.push(copy, 'c');
    h.q.push(cursor, 'd');
    h.q.push(raw(0, 0, 10, 10), 'e');
    await settle();
    expect(h.painted).toEqual(['r1']);
    h.q.push({ kind: 'resize', width: 1920, height: 1080 }, 'r2');
    h.q.push(raw(0, 0, 1920, 1080), 'f');
    await settle();
    // The cursor shape is no picture of the screen and keeps its place.
    expect(h.painted).toEqual(['r1', 'd', 'r2', 'f']);
    expect(h.q.replaced).toBe(4);
    h.pending[0].resolve('A');
    h.pending[1].resolve('B');
    await settle();
    expect(h.painted).toEqual(['r1', 'd', 'r2', 'f']);
    expect(h.discarded.sort()).toEqual(['A', 'B']);
  });

  it('a resize to the same size keeps what waits before it', async () => {
    const h = harness(2);
    h.q.push(resize, 'r1');
    h.q.push(jpeg(0, 0, 10, 10), 'a');
    h.q.push(resize, 'r2');
    h.pending[0].resolve('A');
    await settle();
    expect(h.painted).toEqual(['r1', 'a:A', 'r2']);
    expect(h.q.replaced).toBe(0);
  });

  it('paints a failed picture as failed and goes on', async () => {
    const h = harness(2);
    h.q.push(jpeg(0, 0, 5, 5), 'a');
    h.q.push(jpeg(5, 0, 5, 5), 'b');
    h.pending[0].reject(new Error('not a JPEG'));
    h.pending[1].resolve('B');
    await settle();
    expect(h.painted).toEqual(['a:failed', 'b:B']);
  });

  it('after close paints nothing and lets late pictures go', async () => {
    const h = harness(2);
    h.q.push(jpeg(0, 0, 5, 5), 'a');
    h.q.close();
    h.q.push(jpeg(0, 0, 5, 5), 'b');
    h.pending[0].resolve('A');
    await settle();
    expect(h.painted).toEqual([]);
    expect(h.discarded).toEqual(['A']);
  });
});
