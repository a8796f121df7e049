// The blinking cursor of the DOM renderer, without an animation that runs all along.
// xterm blinks its DOM cursor with an endless CSS animation, and a page with an
// animation running has a frame on its way at every moment: Chromium then holds back
// the tasks that follow a key press (the WebSocket message with its echo among them)
// until that frame has been drawn, so the echo could only show in the frame after it.
// Here the animation stays paused on its shown or its hidden half (app.css), and a
// timer flips between the two every half second: two frames a second instead of one
// every frame. Typing and output show the cursor again and start the blink over, as
// the animation did when the renderer drew the cursor's row anew.

/** How long the cursor is shown, and then hidden, while it blinks (xterm's is a 1 s cycle). */
export const BLINK_HALF_MS = 500;

/** The host element's class that shows the hidden half of the paused blink. */
export const HIDDEN_CLASS = 'cursor-blink-off';

export interface BlinkHost {
  classList: { toggle(token: string, force?: boolean): boolean };
}

export interface BlinkTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: BlinkTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class CursorBlink {
  private timer: unknown = null;
  private hidden = false;
  private on = false;

  constructor(
    private readonly host: BlinkHost,
    private readonly timers: BlinkTimers = realTimers,
  ) {}

  /** Blinks while `on` (the terminal has the focus and the DOM renderer draws); shown otherwise. */
  set(on: boolean): void {
    if (on === this.on) return;
    this.on = on;
    this.show();
    if (on) this.schedule();
    else this.stop();
  }

  /** Shows the cursor and starts its blink over (a key typed, output written). */
  restart(): void {
    if (!this.on) return;
    this.show();
    this.schedule();
  }

  dispose(): void {
    this.on = false;
    this.show();
    this.stop();
  }

  private show(): void {
    if (!this.hidden) return;
    this.hidden = false;
    this.host.classList.toggle(HIDDEN_CLASS, false);
  }

  private stop(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    this.stop();
    this.timer = this.timers.set(this.flip, BLINK_HALF_MS);
  }

  private readonly flip = (): void => {
    this.timer = null;
    if (!this.on) return;
    this.hidden = !this.hidden;
    this.host.classList.toggle(HIDDEN_CLASS, this.hidden);
    this.schedule();
  };
}
