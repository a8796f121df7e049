// The server's clipboard may replace ours only under the terminal's rule for remote
// clipboard writes: the view focused, a bounded text, and not more often than it allows.
import { OSC52_MAX_CHARS, OSC52_MIN_INTERVAL_MS } from '../terminal/osc52';

export class RemoteClipboardGuard {
  private last = -Infinity;
  constructor(private readonly now: () => number = () => Date.now()) {}

  accept(text: string, focused: boolean): string | null {
    if (!focused) return null;
    const chars = [...text].length;
    if (chars < 1 || chars > OSC52_MAX_CHARS) return null;
    const t = this.now();
    if (t - this.last < OSC52_MIN_INTERVAL_MS) return null;
    this.last = t;
    return text;
  }
}
