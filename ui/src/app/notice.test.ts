import { describe, expect, it } from 'vitest';
import { withNotice } from './notice';

describe('notices', () => {
  it('one per key, newest last, a null text drops it, at most four', () => {
    let l = withNotice([], { key: 'a', text: 'A1' });
    l = withNotice(l, { key: 'b', text: 'B' });
    l = withNotice(l, { key: 'a', text: 'A2' });
    expect(l).toEqual([
      { key: 'b', text: 'B' },
      { key: 'a', text: 'A2' },
    ]);
    expect(withNotice(l, { key: 'b', text: null })).toEqual([{ key: 'a', text: 'A2' }]);
    for (const k of ['c', 'd', 'e', 'f']) l = withNotice(l, { key: k, text: k });
    expect(l.map((x) => x.key)).toEqual(['c', 'd', 'e', 'f']);
  });
});
