// Drawing a pane's changed rows now rather than in xterm's next animation frame.
//
// xterm parses the first write after the user typed at once, but draws the rows
// it changed only in an animation frame of its own. For a keystroke's echo that
// leaves the drawing (a few milliseconds with the DOM renderer on a busy
// machine) inside the frame that shows it, delaying that frame's paint. Drawn
// at once, while the page waits for the frame anyway, the frame only lays out
// and paints. xterm has no public call for this: it is reached through its
// render debouncer, whose pending frame then finds nothing left to draw. If a
// later xterm renames these, nothing is called and the rows are drawn in its
// frame as before.

import type { Terminal } from '@xterm/xterm';

interface RenderDebouncer {
  _innerRefresh?: () => void;
}

interface TerminalInternals {
  _core?: { _renderService?: { _renderDebouncer?: RenderDebouncer } };
}

/** Draws what the terminal would draw in its next animation frame, now. */
export function drawChangedRows(term: Terminal): void {
  const debouncer = (term as unknown as TerminalInternals)._core?._renderService?._renderDebouncer;
  if (typeof debouncer?._innerRefresh === 'function') debouncer._innerRefresh();
}
