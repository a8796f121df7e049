import { describe, expect, it, vi } from 'vitest';
import { attachRenderer, probeWebgl, type ProbeCanvas, type WebglLike } from './renderer';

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

/**
 * A view's canvases: `caveat` whether it refuses a context that asks to fail on a
 * major performance caveat, `webgl2` whether it has WebGL2 at all, `name` the
 * renderer it reports (null: no debug extension, only the masked name).
 */
function view(webgl2: boolean, caveat: boolean, name: string | null) {
  const lost: string[] = [];
  const asked: (WebGLContextAttributes | undefined)[] = [];
  const make = (): ProbeCanvas => ({
    getContext(_kind, attrs) {
      asked.push(attrs);
      if (!webgl2 || (caveat && attrs?.failIfMajorPerformanceCaveat)) return null;
      const gl = {
        RENDERER: 0x1f01,
        getExtension(ext: string) {
          if (ext === 'WEBGL_debug_renderer_info') return name === null ? null : {};
          if (ext === 'WEBGL_lose_context') return { loseContext: () => lost.push(ext) };
          return null;
        },
        getParameter(p: number) {
          return p === 0x9246 ? name : 'WebKit WebGL';
        },
      };
      return gl as unknown as WebGL2RenderingContext;
    },
  });
  return { make, lost, asked };
}

describe('the view\'s WebGL', () => {
  it.each([
    ['a GPU', true, false, 'ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)', 'hardware'],
    ['an Intel GPU through Mesa', true, false, 'Mesa Intel(R) UHD Graphics 620 (KBL GT2)', 'hardware'],
    ['SwiftShader, refused on the caveat', true, true, 'ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)', 'software'],
    ['SwiftShader, caveat ignored', true, false, 'ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)', 'software'],
    ['llvmpipe', true, false, 'llvmpipe (LLVM 15.0.6, 256 bits)', 'software'],
    ['softpipe', true, false, 'softpipe', 'software'],
    ['the Windows basic render driver', true, false, 'ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0, D3D11)', 'software'],
    ['a GPU whose name is not told', true, false, null, 'hardware'],
    ['no WebGL2', false, false, null, 'none'],
  ])('on %s is %s', (_what, webgl2, caveat, name, want) => {
    const v = view(webgl2, caveat, name);
    expect(probeWebgl(v.make)).toBe(want);
    expect(v.asked[0]).toEqual({ failIfMajorPerformanceCaveat: true });
    // Every context the probe made is let go again.
    expect(v.lost.length).toBe(webgl2 ? 1 : 0);
  });

  it('counts a view whose canvas throws as one without WebGL', () => {
    expect(
      probeWebgl(() => ({
        getContext() {
          throw new Error('blocked');
        },
      })),
    ).toBe('none');
  });
});

describe('the pane renderer', () => {
  it('draws with WebGL on a GPU, and with the DOM once its context is lost', () => {
    const addon = fakeWebgl();
    const changed = vi.fn();
    const load = vi.fn();
    expect(attachRenderer('hardware', () => addon, load, changed)).toBe('webgl');
    expect(load).toHaveBeenCalledWith(addon);
    expect(changed.mock.calls).toEqual([['webgl']]);
    addon.lose();
    addon.lose();
    expect(addon.disposed).toBe(1);
    expect(changed.mock.calls).toEqual([['webgl'], ['dom']]);
  });

  it.each(['software', 'none'] as const)('draws with the DOM, never loading the add-on, where the WebGL is %s', (kind) => {
    const make = vi.fn(fakeWebgl);
    const changed = vi.fn();
    expect(attachRenderer(kind, make, vi.fn(), changed)).toBe('dom');
    expect(make).not.toHaveBeenCalled();
    expect(changed.mock.calls).toEqual([['dom']]);
  });

  it.each([
    ['the add-on cannot be made', true, false],
    ['the view has no WebGL2 when it loads', false, true],
  ])('falls back to the DOM renderer when %s', (_what, makeFails, loadFails) => {
    const addon = fakeWebgl();
    const changed = vi.fn();
    const r = attachRenderer(
      'hardware',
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
