import { describe, expect, it } from 'vitest';
import type { Frame } from './frames';
import { coveredLater, PaintQueue } from './paintqueue';

const jpeg = (x: number, y: number, width: number, height: number): Frame => ({ kind: 'jpeg', x, y, width, height, data: new Uint8Array([x, y]) });
const raw = (x: number, y: number, width: number, height: number): Frame => ({ kind: 'raw', x, y, width, height, pixels: new Uint8ClampedArray(width * height * 4) });
const copy: Frame = { kind: 'copy', x: 0, y: 0, width: 10, height: 10, srcX: 5, srcY: 5 };
const resize: Frame = { kind: 'resize', width: 100, height: 100 };
const cursor: Frame = { kind: 'cursor', x: 0, y: 0, width: 1, height: 1, pixels: new Uint8ClampedArray(4) };

describe('coveredLater', () => {
  it.each<[string, Frame[], number, boolean]>([
    ['the same rectangle again', [jpeg(0, 0, 10, 10), jpeg(0, 0, 10, 10)], 0, true],
    ['a larger raw one', [jpeg(2, 2, 4, 4), raw(0, 0, 10, 10)], 0, true],
    ['a cursor between does not matter', [jpeg(0, 0, 10, 10), cursor, jpeg(0, 0, 10, 10)], 0, true],
    ['covered by two halves only', [jpeg(0, 0, 10, 10), jpeg(0, 0, 5, 10), jpeg(5, 0, 5, 10)], 0, false],
    ['overlapping by one pixel less', [jpeg(0, 0, 10, 10), jpeg(1, 0, 10, 10)], 0, false],
    ['a copy between reads the screen', [jpeg(0, 0, 10, 10), copy, jpeg(0, 0, 10, 10)], 0, false],
    ['a resize between', [jpeg(0, 0, 10, 10), resize, jpeg(0, 0, 10, 10)], 0, false],
    ['the newest one', [jpeg(0, 0, 10, 10), jpeg(0, 0, 10, 10)], 1, false],
    ['a copy is never skipped', [copy, jpeg(0, 0, 100, 100)], 0, false],
  ])('%s', (_name, frames, i, expected) => {
    expect(coveredLater(frames, i)).toBe(expected);
  });
});

// A decoder whose pictures the test finishes by hand.
function harness(maxDecoding = 2) {
  const pending: Array<{ f: Frame; resolve(v: string): void; reject(e: Error): void }> = [];
  const painted: string[] = [];
  const discarded: string[] = [];
  const q = new PaintQueue<string, string>(
    (f) => new Promise((resolve, reject) => pending.push({ f, resolve, reject })),
    async (_f, tag, picture) => {
      const p = picture ? await picture.catch(() => 'failed') : '';
      painted.push(p ? `${tag}:${p}` : tag);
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

  // The head picture 'a' (0,0 10x10) is still decoding when the others arrive.
  it.each<[string, Frame, boolean]>([
    ['a plain band beside it', raw(10, 0, 10, 10), true],
    ['a plain rectangle over it', raw(5, 5, 10, 10), false],
    ['a plain rectangle touching its edge', raw(0, 10, 10, 10), true],
    ['a picture beside it, decoded first', jpeg(0, 10, 10, 10), true],
    ['a cursor shape', cursor, false],
    ['a copy', copy, false],
  ])('paints %s ahead of a picture still decoding: %s', async (_name, f, ahead) => {
    const h = harness(3);
    h.q.push(jpeg(0, 0, 10, 10), 'a');
    h.q.push(f, 'b');
    h.pending[1]?.resolve('B');
    await settle();
    expect(h.painted.length).toBe(ahead ? 1 : 0);
    h.pending[0].resolve('A');
    await settle();
    expect(h.painted.map((t) => t[0])).toEqual(ahead ? ['b', 'a'] : ['a', 'b']);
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

  it('paints the picture whose turn came, lets a covered one already decoding go', async () => {
    const h = harness(2);
    h.q.push(jpeg(0, 0, 10, 10), '1');
    h.q.push(jpeg(0, 0, 10, 10), '2');
    h.q.push(raw(0, 0, 10, 10), '3');
    h.pending[1].resolve('two');
    h.pending[0].resolve('one');
    await settle();
    expect(h.painted).toEqual(['1:one', '3']);
    expect(h.discarded).toEqual(['two']);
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
