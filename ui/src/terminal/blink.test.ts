import { describe, expect, it } from 'vitest';
import { BLINK_HALF_MS, CursorBlink, HIDDEN_CLASS, type BlinkTimers } from './blink';

/** A host whose class list is one flag, and timers run by hand. */
function setup() {
  const host = {
    hidden: false,
    classList: {
      toggle(token: string, force?: boolean) {
        expect(token).toBe(HIDDEN_CLASS);
        host.hidden = force ?? !host.hidden;
        return host.hidden;
      },
    },
  };
  let pending: { fn: () => void; ms: number; id: number }[] = [];
  let next = 0;
  const timers: BlinkTimers = {
    set: (fn, ms) => {
      pending.push({ fn, ms, id: ++next });
      return next;
    },
    clear: (h) => {
      pending = pending.filter((p) => p.id !== h);
    },
  };
  /** Runs the timer due next; fails if there is none or more than one. */
  const tick = () => {
    expect(pending).toHaveLength(1);
    const [p] = pending;
    expect(p!.ms).toBe(BLINK_HALF_MS);
    pending = [];
    p!.fn();
  };
  const blink = new CursorBlink(host, timers);
  return { host, blink, tick, pending: () => pending.length };
}

describe('cursor blink', () => {
  it('flips between shown and hidden every half period while on, with one timer at a time', () => {
    const { host, blink, tick, pending } = setup();
    blink.set(true);
    expect(host.hidden).toBe(false);
    tick();
    expect(host.hidden).toBe(true);
    tick();
    expect(host.hidden).toBe(false);
    tick();
    expect(host.hidden).toBe(true);
    expect(pending()).toBe(1);
  });

  it('shows the cursor at once and starts the half over when a key is typed or output comes', () => {
    const { host, blink, tick, pending } = setup();
    blink.set(true);
    tick();
    expect(host.hidden).toBe(true);
    blink.restart();
    expect(host.hidden).toBe(false);
    expect(pending()).toBe(1);
    // Restarted while shown: the shown half begins again.
    blink.restart();
    expect(pending()).toBe(1);
    tick();
    expect(host.hidden).toBe(true);
  });

  it.each([
    ['turned off', (b: CursorBlink) => b.set(false)],
    ['disposed', (b: CursorBlink) => b.dispose()],
  ])('leaves the cursor shown and no timer once %s', (_what, end) => {
    const { host, blink, tick, pending } = setup();
    blink.set(true);
    tick();
    expect(host.hidden).toBe(true);
    end(blink);
    expect(host.hidden).toBe(false);
    expect(pending()).toBe(0);
    blink.restart();
    expect(pending()).toBe(0);
  });

  it('does nothing while off: no timer, no class changes', () => {
    const { host, blink, pending } = setup();
    blink.restart();
    blink.set(false);
    expect(pending()).toBe(0);
    expect(host.hidden).toBe(false);
  });
});
