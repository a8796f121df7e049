// The main window's hint about minimized detached windows: polled, and asked
// again whenever the main window gains focus.

import { MINIMIZED_POLL_MS } from './docking';

export class MinimizedHint {
  private timer: ReturnType<typeof setInterval> | null = null;
  private count = 0;

  constructor(
    private readonly invoke: (cmd: string) => Promise<unknown>,
    private readonly onChange: (count: number) => void,
  ) {}

  start(): void {
    if (this.timer) return;
    this.timer = setInterval(() => void this.refresh(), MINIMIZED_POLL_MS);
    void this.refresh();
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  async refresh(): Promise<void> {
    try {
      const n = await this.invoke('windows_count_minimized');
      this.set(typeof n === 'number' ? n : 0);
    } catch {
      // The count is a hint only; a failed ask leaves it as it was.
    }
  }

  /** The hint's button: bring the windows back and hide the hint. */
  async restore(): Promise<void> {
    this.set(0);
    await this.invoke('windows_restore_minimized').catch(() => {});
  }

  private set(n: number): void {
    if (n === this.count) return;
    this.count = n;
    this.onChange(n);
  }
}
