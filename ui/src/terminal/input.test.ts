import { describe, expect, it } from 'vitest';
import { INPUT_PATIENCE_MS, INPUT_PIECE, SessionInput, inputPieces } from './input';

describe('inputPieces', () => {
  it.each([
    ['short text is one piece', 'abc', 4, ['abc']],
    ['empty text is no piece', '', 4, []],
    ['long text in even pieces', 'abcdefghij', 4, ['abcd', 'efgh', 'ij']],
    ['a surrogate pair stays whole', 'abc\u{1F600}def', 4, ['abc', '\u{1F600}de', 'f']],
    ['CR LF stays in one piece', 'abc\r\ndef', 4, ['abc', '\r\nde', 'f']],
  ])('%s', (_name, text, size, want) => {
    const got = inputPieces(text as string, size as number);
    expect(got).toEqual(want);
    expect(got.join('')).toBe(text);
  });
});

/** A native side whose queue takes `room` units, and drains when asked. */
function fakeSession(room: number) {
  const taken: string[] = [];
  let queued = 0;
  let clock = 0;
  const gaveUp: { reason: unknown; unsent: number }[] = [];
  const sleeps: number[] = [];
  let onSleep: (() => void) | null = null;
  const input = new SessionInput({
    send: async (_id, data) => {
      if (queued + data.length > room) throw 'Ввод не принят: очередь ввода заполнена';
      queued += data.length;
      taken.push(data);
    },
    gaveUp: (_id, reason, unsent) => gaveUp.push({ reason, unsent }),
    now: () => clock,
    sleep: async (ms) => {
      sleeps.push(ms);
      clock += ms;
      onSleep?.();
    },
  });
  return {
    input,
    taken,
    gaveUp,
    sleeps,
    drain: () => (queued = 0),
    set onSleep(f: (() => void) | null) {
      onSleep = f;
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
async function until(f: () => boolean) {
  for (let i = 0; i < 1000 && !f(); i++) await settle();
}

describe('SessionInput', () => {
  it('sends a paste larger than the queue whole, in order, as the queue drains', async () => {
    const s = fakeSession(3 * INPUT_PIECE);
    s.onSleep = () => s.drain();
    const paste = Array.from({ length: 10 * INPUT_PIECE + 7 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
    s.input.write('a', paste);
    s.input.write('a', 'after');
    await until(() => s.input.waiting('a') === 0);
    expect(s.taken.join('')).toBe(paste + 'after');
    expect(s.gaveUp).toEqual([]);
    expect(s.sleeps.length).toBeGreaterThan(0);
  });

  it('gives up a session that takes nothing, saying so with the refusal and what was not sent', async () => {
    const s = fakeSession(INPUT_PIECE);
    s.input.write('a', 'x'.repeat(3 * INPUT_PIECE));
    await until(() => s.gaveUp.length > 0);
    expect(s.taken.join('')).toBe('x'.repeat(INPUT_PIECE));
    expect(s.gaveUp).toEqual([{ reason: 'Ввод не принят: очередь ввода заполнена', unsent: 2 * INPUT_PIECE }]);
    expect(s.sleeps.reduce((a, b) => a + b, 0)).toBeGreaterThanOrEqual(INPUT_PATIENCE_MS);
    // Later input goes again.
    s.drain();
    s.input.write('a', 'next');
    await until(() => s.taken.includes('next'));
    expect(s.taken.at(-1)).toBe('next');
  });
});
