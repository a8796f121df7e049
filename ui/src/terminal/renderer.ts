// What draws a pane. Where the view offers WebGL2 the WebGL renderer draws the rows
// into one canvas per frame (a flood costs the page no DOM rows, styles or layout);
// otherwise, and once its context is lost (a GPU reset, too many contexts), xterm's
// DOM renderer draws, as the terminal does without any renderer add-on.

export type PaneRenderer = 'webgl' | 'dom';

/** The part of xterm's WebGL add-on used here. */
export interface WebglLike {
  onContextLoss(fn: () => void): { dispose(): void };
  dispose(): void;
}

/**
 * Loads the WebGL renderer into an opened terminal (`load` is its loadAddon) and tells
 * `changed` which renderer draws: now, and again when a lost context hands the drawing
 * back to the DOM. `make` throws, or loading does, where the view has no WebGL2.
 */
export function attachRenderer(
  make: () => WebglLike,
  load: (addon: WebglLike) => void,
  changed: (r: PaneRenderer) => void,
): PaneRenderer {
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
  const webgl = addon;
  let lost = false;
  webgl.onContextLoss(() => {
    if (lost) return;
    lost = true;
    // Disposing the add-on gives the terminal its DOM renderer back, which redraws the
    // rows from the buffer: nothing shown is lost.
    try {
      webgl.dispose();
    } finally {
      changed('dom');
    }
  });
  changed('webgl');
  return 'webgl';
}
