import { describe, expect, it, vi } from 'vitest';
import { FrameChannel } from './channel';
import { splitFrames } from './transport';

const b = (n: number) => new Uint8Array([n]);

describe('FrameChannel ordering', () => {
  it('holds an early message until its predecessors arrived', () => {
    const got: number[] = [];
    const ch = new FrameChannel(1, (m) => got.push(m[0]));
    ch.push(2, b(2));
    ch.push(1, b(1));
    expect(got).toEqual([]);
    expect(ch.heldCount).toBe(2);
    ch.push(0, b(0));
    expect(got).toEqual([0, 1, 2]);
    expect(ch.heldCount).toBe(0);
  });

  it('delivers any permutation in index order', () => {
    const order = [5, 3, 0, 4, 1, 2, 7, 6];
    const got: number[] = [];
    const ch = new FrameChannel(1, (m) => got.push(m[0]));
    for (const i of order) ch.push(i, b(i));
    expect(got).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
  });

  it('drops a duplicate or a replay of a delivered index', () => {
    const got: number[] = [];
    const ch = new FrameChannel(1, (m) => got.push(m[0]));
    ch.push(0, b(0));
    ch.push(0, b(9));
    ch.push(2, b(2));
    ch.push(2, b(8));
    ch.push(1, b(1));
    expect(got).toEqual([0, 1, 2]);
  });

  it('keeps delivering after the handler throws', () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const got: number[] = [];
    const ch = new FrameChannel(1, (m) => {
      got.push(m[0]);
      if (m[0] === 1) throw new Error('bad frame');
    });
    for (const i of [0, 1, 2, 3]) ch.push(i, b(i));
    expect(got).toEqual([0, 1, 2, 3]);
    spy.mockRestore();
  });

  it('delivers nothing after close and reports the close once', () => {
    const closed = vi.fn();
    const got: number[] = [];
    const ch = new FrameChannel(7, (m) => got.push(m[0]), closed);
    ch.push(1, b(1));
    ch.close();
    ch.close();
    ch.push(0, b(0));
    expect(got).toEqual([]);
    expect(closed).toHaveBeenCalledTimes(1);
    expect(closed).toHaveBeenCalledWith(7);
  });

  it('travels as the channel marker in JSON', () => {
    expect(JSON.stringify({ onFrame: new FrameChannel(12, () => {}) })).toBe('{"onFrame":"__CHANNEL__:12"}');
  });
});

function body(...msgs: number[][]): Uint8Array {
  const parts: number[] = [];
  for (const m of msgs) parts.push((m.length >>> 24) & 255, (m.length >>> 16) & 255, (m.length >>> 8) & 255, m.length & 255, ...m);
  return new Uint8Array(parts);
}

describe('splitFrames', () => {
  it('splits length-prefixed messages, the empty one included', () => {
    const out = splitFrames(body([1, 2, 3], [], [9]));
    expect(out.map((m) => [...m])).toEqual([[1, 2, 3], [], [9]]);
  });
  it('reads the length big-endian', () => {
    const big = new Array(300).fill(7);
    const out = splitFrames(body(big));
    expect(out[0].length).toBe(300);
  });
  it('works on a view into a larger buffer', () => {
    const whole = new Uint8Array([0xff, ...body([4, 5])]);
    expect(splitFrames(whole.subarray(1)).map((m) => [...m])).toEqual([[4, 5]]);
  });
  it.each([
    ['TruncatedHeader', new Uint8Array([0, 0, 1])],
    ['TruncatedPayload', new Uint8Array([0, 0, 0, 5, 1, 2])],
  ])('refuses a %s', (_n, input) => {
    expect(() => splitFrames(input)).toThrow();
  });
  it('an empty body holds no message', () => {
    expect(splitFrames(new Uint8Array())).toEqual([]);
  });
});
