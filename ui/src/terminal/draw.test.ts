import { describe, expect, it } from 'vitest';
import type { Terminal } from '@xterm/xterm';
import { skipEmptySelectionRedraws, syncScrollAreaAfterParse } from './draw';

function terminalWithRenderService() {
  const drawn: unknown[][] = [];
  const service = {
    handleSelectionChanged(start: unknown, end: unknown, col: boolean) {
      drawn.push([start, end, col]);
    },
  };
  const term = { _core: { _renderService: service } } as unknown as Terminal;
  return { term, service, drawn };
}

describe('selection redraws', () => {
  it('are passed over while nothing is or was selected, and drawn when a selection comes or goes', () => {
    const { term, service, drawn } = terminalWithRenderService();
    skipEmptySelectionRedraws(term);
    // A flood scrolls: a redraw is asked for after every line, with nothing selected.
    for (let i = 0; i < 3; i++) service.handleSelectionChanged(undefined, undefined, false);
    expect(drawn).toEqual([]);
    service.handleSelectionChanged([0, 1], [5, 1], false);
    service.handleSelectionChanged([0, 1], [7, 2], false);
    // Cleared: drawn once, so the marks go; then passed over again.
    service.handleSelectionChanged(undefined, undefined, false);
    service.handleSelectionChanged(undefined, undefined, false);
    service.handleSelectionChanged([1, 0], undefined, false);
    expect(drawn).toEqual([
      [[0, 1], [5, 1], false],
      [[0, 1], [7, 2], false],
      [undefined, undefined, false],
    ]);
  });

  it('leave a terminal without the render service it knows as it is', () => {
    const term = { _core: {} } as unknown as Terminal;
    expect(() => skipEmptySelectionRedraws(term)).not.toThrow();
    expect(() => skipEmptySelectionRedraws({} as Terminal)).not.toThrow();
  });
});

describe('the scroll area during a parse', () => {
  // xterm's viewport syncs its scroll area on every scrolled line; the parse drives those lines.
  function terminalWithViewport() {
    const synced: (number | undefined)[] = [];
    const viewport = {
      _sync(ydisp?: number) {
        synced.push(ydisp);
      },
    };
    const input = {
      parse(lines: number, nested = false): string {
        for (let i = 0; i < lines; i++) viewport._sync();
        if (nested) input.parse(2);
        if (lines < 0) throw new Error('a handler failed');
        return 'parsed';
      },
    };
    const term = { _core: { _viewport: viewport, _inputHandler: input } } as unknown as Terminal;
    return { term, viewport, input, synced };
  }

  it('follows the lines a parse scrolled once, at its end, and follows any other scroll at once', () => {
    const { term, viewport, input, synced } = terminalWithViewport();
    syncScrollAreaAfterParse(term);
    expect(input.parse(500)).toBe('parsed');
    expect(synced).toEqual([undefined]);
    // A parse that scrolled nothing leaves the area alone.
    input.parse(0);
    expect(synced).toEqual([undefined]);
    // A parse inside a parse (a handler writing) syncs once, when the outer one ends.
    input.parse(3, true);
    expect(synced).toEqual([undefined, undefined]);
    // The user's scroll and xterm's own queued sync go through as they are.
    viewport._sync();
    viewport._sync(7);
    expect(synced).toEqual([undefined, undefined, undefined, 7]);
    // A parse that throws still leaves the area where the buffer is.
    expect(() => input.parse(-1, true)).toThrow();
    expect(synced).toHaveLength(5);
  });

  it('leaves a terminal without the parts it knows as it is', () => {
    for (const core of [{}, { _viewport: {} }, { _inputHandler: { parse() {} } }]) {
      expect(() => syncScrollAreaAfterParse({ _core: core } as unknown as Terminal)).not.toThrow();
    }
  });
});
