import { describe, expect, it } from 'vitest';
import type { Terminal } from '@xterm/xterm';
import { skipEmptySelectionRedraws } from './draw';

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
