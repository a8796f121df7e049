import { describe, expect, it } from 'vitest';
import { DialogStack, focusReturn, trapIndex } from './focus';

describe('Tab inside a dialog', () => {
  it.each<[string, number, number, boolean, number]>([
    ['forward from the first', 0, 3, false, 1],
    ['forward from the last wraps to the first', 2, 3, false, 0],
    ['backward from the first wraps to the last', 0, 3, true, 2],
    ['forward from outside enters at the first', -1, 3, false, 0],
    ['backward from outside enters at the last', -1, 3, true, 2],
    ['one element keeps the focus', 0, 1, false, 0],
    ['nothing focusable', -1, 0, false, -1],
  ])('%s', (_n, current, count, back, next) => expect(trapIndex(current, count, back)).toBe(next));
});

describe('the open dialogs', () => {
  it('only the most recent answers the keyboard, and the one below takes over when it closes', () => {
    const s = new DialogStack<string>();
    s.push('form');
    s.push('tunnel');
    expect([s.isTop('tunnel'), s.isTop('form')]).toEqual([true, false]);
    s.remove('tunnel');
    expect([s.isTop('form'), s.size]).toEqual([true, 1]);
    s.remove('form');
    expect([s.isTop('form'), s.size]).toEqual([false, 0]);
  });
});

describe('where the focus goes when a dialog closes', () => {
  it.each<[string, Parameters<typeof focusReturn>[0], ReturnType<typeof focusReturn>]>([
    ['back to where it came from', { othersOpen: false, previousUsable: true, focusInsideOther: false }, 'previous'],
    ['to the terminal when it came from nowhere', { othersOpen: false, previousUsable: false, focusInsideOther: false }, 'terminal'],
    ['a nested dialog gives it back inside its parent', { othersOpen: true, previousUsable: true, focusInsideOther: false }, 'previous'],
    ['the parent keeps what it already holds', { othersOpen: true, previousUsable: true, focusInsideOther: true }, 'stay'],
    ['never to the terminal under another dialog', { othersOpen: true, previousUsable: false, focusInsideOther: false }, 'stay'],
    ["a session's question hands the keyboard to the terminal", { othersOpen: false, previousUsable: true, focusInsideOther: false, sessionQuestion: true }, 'terminal'],
    ["a session's question under another dialog leaves it be", { othersOpen: true, previousUsable: true, focusInsideOther: false, sessionQuestion: true }, 'previous'],
  ])('%s', (_n, o, where) => expect(focusReturn(o)).toBe(where));
});
