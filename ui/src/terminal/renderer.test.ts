import { describe, expect, it, vi } from 'vitest';
import { attachRenderer, type WebglLike } from './renderer';

function fakeWebgl() {
  let lose: (() => void) | null = null;
  const addon: WebglLike & { disposed: number; lose(): void } = {
    disposed: 0,
    onContextLoss(fn) {
      lose = fn;
      return { dispose() {} };
    },
    dispose() {
      this.disposed += 1;
    },
    lose() {
      lose?.();
    },
  };
  return addon;
}

describe('the pane renderer', () => {
  it('draws with WebGL where the add-on loads, and with the DOM once its context is lost', () => {
    const addon = fakeWebgl();
    const changed = vi.fn();
    const load = vi.fn();
    expect(attachRenderer(() => addon, load, changed)).toBe('webgl');
    expect(load).toHaveBeenCalledWith(addon);
    expect(changed.mock.calls).toEqual([['webgl']]);
    addon.lose();
    addon.lose();
    expect(addon.disposed).toBe(1);
    expect(changed.mock.calls).toEqual([['webgl'], ['dom']]);
  });

  it.each([
    ['the add-on cannot be made', true, false],
    ['the view has no WebGL2 when it loads', false, true],
  ])('falls back to the DOM renderer when %s', (_what, makeFails, loadFails) => {
    const addon = fakeWebgl();
    const changed = vi.fn();
    const r = attachRenderer(
      () => {
        if (makeFails) throw new Error('no WebGL');
        return addon;
      },
      () => {
        if (loadFails) throw new Error('WebGL2 not supported');
      },
      changed,
    );
    expect(r).toBe('dom');
    expect(changed.mock.calls).toEqual([['dom']]);
    expect(addon.disposed).toBe(loadFails ? 1 : 0);
  });
});
