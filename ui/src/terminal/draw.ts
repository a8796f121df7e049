// Two ways a pane's drawing departs from xterm's own schedule, both through xterm's
// render service, which has no public calls for them. If a later xterm renames what
// they reach, they do nothing and xterm draws as it would without them.
//
// Drawing changed rows now rather than in xterm's next animation frame: xterm parses
// the first write after the user typed at once, but draws the rows it changed only in
// an animation frame of its own. For a keystroke's echo that leaves the drawing (a few
// milliseconds with the DOM renderer on a busy machine) inside the frame that shows
// it, delaying that frame's paint. Drawn at once, while the page waits for the frame
// anyway, the frame only lays out and paints. It is reached through the render
// debouncer, whose pending frame then finds nothing left to draw.
//
// Passing over selection redraws while nothing is selected: xterm asks for one in the
// frame after every scrolled line, and the DOM renderer answers each by building all
// its rows a second time. In a flood that is every frame, for a selection that stays
// empty; a selection made, changed or cleared is still drawn.
//
// Bringing the scroll area up to date once per parsed write rather than once per
// scrolled line: xterm's viewport sets its scroll area's size and position, which
// reveals the scroll bar and sets its fade-out timer again, on every line that scrolls
// into the history, a few hundred thousand times in a large print. Deferred to the end
// of the parse the area is as it was before the next task, the only place where a
// wheel turn or a key can read it.

import type { Terminal } from '@xterm/xterm';

interface RenderDebouncer {
  _innerRefresh?: () => void;
}

type SelectionChanged = (start: unknown, end: unknown, columnSelectMode: boolean) => void;

interface RenderService {
  _renderDebouncer?: RenderDebouncer;
  handleSelectionChanged?: SelectionChanged;
}

interface Viewport {
  _sync?: (ydisp?: number) => void;
}

interface InputHandler {
  parse?: (...args: unknown[]) => unknown;
}

interface TerminalInternals {
  _core?: { _renderService?: RenderService; _viewport?: Viewport; _inputHandler?: InputHandler };
}

function renderService(term: Terminal): RenderService | undefined {
  return (term as unknown as TerminalInternals)._core?._renderService;
}

/** Draws what the terminal would draw in its next animation frame, now. */
export function drawChangedRows(term: Terminal): void {
  const debouncer = renderService(term)?._renderDebouncer;
  if (typeof debouncer?._innerRefresh === 'function') debouncer._innerRefresh();
}

/** Lets the terminal's renderer redraw the selection only when there is or was one. */
export function skipEmptySelectionRedraws(term: Terminal): void {
  const service = renderService(term);
  const redraw = service?.handleSelectionChanged;
  if (!service || typeof redraw !== 'function') return;
  // A new terminal has nothing selected, and its renderers start so.
  let drawnEmpty = true;
  service.handleSelectionChanged = function (start, end, columnSelectMode) {
    const empty = !start || !end;
    if (empty && drawnEmpty) return;
    drawnEmpty = empty;
    redraw.call(this, start, end, columnSelectMode);
  };
}

/** Lets the terminal's viewport follow the lines scrolled by a parse once, at the parse's end. */
export function syncScrollAreaAfterParse(term: Terminal): void {
  const core = (term as unknown as TerminalInternals)._core;
  const viewport = core?._viewport;
  const input = core?._inputHandler;
  const sync = viewport?._sync;
  const parse = input?.parse;
  if (!viewport || !input || typeof sync !== 'function' || typeof parse !== 'function') return;
  let parsing = false;
  let pending = false;
  viewport._sync = function (this: unknown, ydisp?: number) {
    if (parsing) {
      pending = true;
      return;
    }
    sync.call(this, ydisp);
  };
  input.parse = function (this: unknown, ...args: unknown[]) {
    if (parsing) return parse.apply(this, args);
    parsing = true;
    try {
      return parse.apply(this, args);
    } finally {
      parsing = false;
      if (pending) {
        pending = false;
        sync.call(viewport);
      }
    }
  };
}
