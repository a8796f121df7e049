// What draws a pane. Where the view has WebGL2 on a graphics processor the WebGL
// renderer draws the rows into one canvas per frame (a flood costs the page no DOM
// rows, styles or layout). Where its WebGL is a software rasteriser (SwiftShader,
// llvmpipe: a machine or a view without a usable GPU) every WebGL frame is drawn by
// the processor that also parses the output, and costs far more than the DOM rows of
// a frame: there, where the view has no WebGL2 at all, and once the context is lost
// (a GPU reset, too many contexts), xterm's DOM renderer draws, as the terminal does
// without any renderer add-on.

export type PaneRenderer = 'webgl' | 'dom';

/** The WebGL a view offers: on a graphics processor, only from a software rasteriser, or none. */
export type WebglKind = 'hardware' | 'software' | 'none';

/** The part of xterm's WebGL add-on used here. */
export interface WebglLike {
  onContextLoss(fn: () => void): { dispose(): void };
  dispose(): void;
}

/** The part of a canvas the probe uses (a test gives its own). */
export interface ProbeCanvas {
  getContext(kind: 'webgl2', attrs?: WebGLContextAttributes): WebGL2RenderingContext | null;
}

// Renderer names of the rasterisers that draw WebGL on the processor: Chromium's
// SwiftShader, Mesa's llvmpipe and softpipe, Windows' basic render driver.
const SOFTWARE_RENDERER = /swiftshader|llvmpipe|softpipe|software|basic render/i;
const UNMASKED_RENDERER_WEBGL = 0x9246;

function letGo(gl: WebGL2RenderingContext): void {
  try {
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  } catch {
    // the probe's context goes with its canvas anyway
  }
}

/** The GPU's name as the view reports it, where it does. */
function rendererName(gl: WebGL2RenderingContext): string {
  try {
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const name = info ? gl.getParameter(UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    return typeof name === 'string' ? name : '';
  } catch {
    return '';
  }
}

/**
 * Which WebGL the view has. A view that would only give WebGL2 from a software
 * rasteriser refuses a context that asks to fail on a major performance caveat
 * (Chromium does); one that ignores that request still names its rasteriser.
 */
export function probeWebgl(makeCanvas: () => ProbeCanvas): WebglKind {
  let gl: WebGL2RenderingContext | null = null;
  try {
    gl = makeCanvas().getContext('webgl2', { failIfMajorPerformanceCaveat: true });
  } catch {
    gl = null;
  }
  if (gl) {
    const software = SOFTWARE_RENDERER.test(rendererName(gl));
    letGo(gl);
    return software ? 'software' : 'hardware';
  }
  let any: WebGL2RenderingContext | null = null;
  try {
    any = makeCanvas().getContext('webgl2');
  } catch {
    any = null;
  }
  if (!any) return 'none';
  letGo(any);
  return 'software';
}

let pageWebgl: WebglKind | null = null;

/** The page's WebGL, probed once: it does not change while the page lives. */
export function pageWebglKind(): WebglKind {
  if (pageWebgl === null) pageWebgl = probeWebgl(() => document.createElement('canvas'));
  return pageWebgl;
}

/**
 * Loads the WebGL renderer into an opened terminal (`load` is its loadAddon) where the
 * view has WebGL on a GPU, and tells `changed` which renderer draws: now, and again when
 * a lost context hands the drawing back to the DOM. `make` throws, or loading does, where
 * the view has no WebGL2 after all.
 */
export function attachRenderer(
  webgl: WebglKind,
  make: () => WebglLike,
  load: (addon: WebglLike) => void,
  changed: (r: PaneRenderer) => void,
): PaneRenderer {
  if (webgl !== 'hardware') {
    changed('dom');
    return 'dom';
  }
  let addon: WebglLike | null = null;
  try {
    addon = make();
    load(addon);
  } catch {
    try {
      addon?.dispose();
    } catch {
      // a half-made add-on has nothing to let go
    }
    changed('dom');
    return 'dom';
  }
  const drawing = addon;
  let lost = false;
  drawing.onContextLoss(() => {
    if (lost) return;
    lost = true;
    // Disposing the add-on gives the terminal its DOM renderer back, which redraws the
    // rows from the buffer: nothing shown is lost.
    try {
      drawing.dispose();
    } finally {
      changed('dom');
    }
  });
  changed('webgl');
  return 'webgl';
}
