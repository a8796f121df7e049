// For the tests of pane output: animation frames that come only when a test runs them.

import type { FrameScheduler } from './output';

export class ManualFrames implements FrameScheduler {
  private next = 1;
  readonly queued = new Map<number, () => void>();
  request(fn: () => void) {
    const h = this.next++;
    this.queued.set(h, fn);
    return h;
  }
  cancel(h: number) {
    this.queued.delete(h);
  }
  run() {
    const fns = [...this.queued.values()];
    this.queued.clear();
    fns.forEach((f) => f());
  }
}
