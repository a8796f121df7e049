import { describe, expect, it } from 'vitest';
import { groupOf, snapAxis, snapPosition, touches, type WindowGeo } from './docking';

const main = { x: 100, y: 100, w: 800, h: 600 };

describe('touches', () => {
  it.each<[string, { x: number; y: number; w: number; h: number }, boolean]>([
    ['flush right', { x: 900, y: 200, w: 300, h: 300 }, true],
    ['right with a 4 px gap', { x: 904, y: 200, w: 300, h: 300 }, true],
    ['right with a 5 px gap', { x: 905, y: 200, w: 300, h: 300 }, false],
    ['left, overlapping 3 px', { x: -197, y: 100, w: 300, h: 100 }, true],
    ['below', { x: 300, y: 700, w: 200, h: 200 }, true],
    ['above within 4 px', { x: 300, y: -96, w: 200, h: 200 }, true],
    ['right edge but vertically apart', { x: 900, y: 800, w: 100, h: 100 }, false],
    ['right edge, vertical ranges 4 px apart', { x: 900, y: 704, w: 100, h: 100 }, true],
    ['far away', { x: 2000, y: 2000, w: 10, h: 10 }, false],
  ])('%s', (_n, other, expected) => {
    expect(touches(main, other)).toBe(expected);
    expect(touches(other, main)).toBe(expected);
  });
});

describe('groupOf', () => {
  it('follows chains of touching windows, not just direct neighbours', () => {
    const ws: WindowGeo[] = [
      { label: 'main', ...main },
      { label: 'a', x: 900, y: 100, w: 200, h: 200 },
      { label: 'b', x: 1100, y: 100, w: 200, h: 200 },
      { label: 'c', x: 3000, y: 100, w: 200, h: 200 },
    ];
    expect([...groupOf('main', ws)].sort()).toEqual(['a', 'b', 'main']);
    expect([...groupOf('c', ws)]).toEqual(['c']);
    expect(groupOf('missing', ws).size).toBe(0);
  });
});

describe('snapAxis', () => {
  // others are [position, extent]
  it.each<[string, number, number, Array<[number, number]>, number]>([
    ['to the other right edge (q + t)', 912, 300, [[100, 800]], 900],
    ['to the other left edge from outside (q - s)', -190, 300, [[100, 800]], -200],
    ['aligned left edges (q)', 110, 300, [[100, 800]], 100],
    ['aligned right edges (q + t - s)', 590, 300, [[100, 800]], 600],
    ['centred (q + t/2 - s/2)', 345, 300, [[100, 800]], 350],
    ['exactly 22 px away snaps', 922, 300, [[100, 800]], 900],
    ['23 px away stays', 923, 300, [[100, 800]], 923],
    ['the nearer of two windows wins', 905, 100, [[100, 800], [1000, 100]], 900],
    ['a tie keeps the earlier candidate', 910, 100, [[100, 800], [1020, 100]], 900],
  ])('%s', (_n, p, s, others, expected) => expect(snapAxis(p, s, others)).toBe(expected));
});

describe('snapPosition', () => {
  it('snaps both axes against the others', () => {
    expect(snapPosition({ x: 915, y: 108, w: 300, h: 300 }, [main])).toEqual({ x: 900, y: 100, snapped: true });
  });
  it('does not snap when nothing is within reach', () => {
    expect(snapPosition({ x: 1500, y: 1500, w: 100, h: 100 }, [main])).toEqual({ x: 1500, y: 1500, snapped: false });
  });
  it('does not snap for a sub-pixel difference', () => {
    expect(snapPosition({ x: 900.4, y: 100.3, w: 300, h: 300 }, [main]).snapped).toBe(false);
  });
});
