import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DockController, type DockEnv } from './dock_controller';
import type { MeasuredWindow } from './framework';

// A desktop of windows the test moves by hand; every controller sees the same one.
class Desk {
  wins = new Map<string, MeasuredWindow>();
  emitted: Array<{ from: string; event: string; payload: any }> = [];
  invoked: Array<{ from: string; cmd: string; args: any }> = [];
  controllers = new Map<string, DockController>();

  add(label: string, x: number, y: number, w: number, h: number) {
    this.wins.set(label, { label, x, y, w, h, frameDx: 0, frameDy: 0 });
  }

  env(label: string, nudgeByHost = false): DockEnv {
    return {
      label,
      nudgeByHost,
      now: () => Date.now(),
      measureAll: async () => [...this.wins.values()].map((w) => ({ ...w })),
      measureSelf: async () => {
        const w = this.wins.get(label);
        return w ? { ...w } : null;
      },
      moveSelfTo: async (x, y) => {
        const w = this.wins.get(label)!;
        w.x = x;
        w.y = y;
        this.controllers.get(label)?.moved({ x, y });
      },
      emit: (event, payload) => {
        this.emitted.push({ from: label, event, payload });
        for (const c of this.controllers.values()) c.message(event, payload);
      },
      invoke: async (cmd, args) => {
        this.invoked.push({ from: label, cmd, args });
        return null;
      },
      isMinimized: async () => false,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    };
  }

  start(label: string, nudge = false) {
    const c = new DockController(this.env(label, nudge));
    this.controllers.set(label, c);
    c.start();
    return c;
  }

  /** The user drags a window: the host moves it and tells its page. */
  drag(label: string, dx: number, dy: number) {
    const w = this.wins.get(label)!;
    w.x += dx;
    w.y += dy;
    this.controllers.get(label)!.moved({ x: w.x, y: w.y });
  }

  of(event: string) {
    return this.emitted.filter((e) => e.event === event);
  }
}

async function settle(ms = 300) {
  await vi.advanceTimersByTimeAsync(ms);
}

describe('DockController', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
  });
  afterEach(() => vi.useRealTimers());

  it('a detached window dropped within 22 px of the main window snaps to its edge after settling', async () => {
    const d = new Desk();
    d.add('main', 100, 100, 800, 600);
    d.add('sftp-1', 1500, 110, 400, 600);
    d.start('main');
    d.start('sftp-1');
    await settle();
    d.drag('sftp-1', -585, 0);
    await vi.advanceTimersByTimeAsync(219);
    expect(d.wins.get('sftp-1')!.x).toBe(915);
    await settle(10);
    expect(d.wins.get('sftp-1')).toMatchObject({ x: 900, y: 100 });
    const geo = d.of('vornik-aux-geo').at(-1)!;
    expect(geo.payload).toEqual({ label: 'sftp-1', x: 900, y: 100, w: 400, h: 600 });
  });

  it('the main window moves its docked windows by each step of its drag', async () => {
    const d = new Desk();
    d.add('main', 100, 100, 800, 600);
    d.add('sftp-1', 900, 100, 400, 600);
    const m = d.start('main');
    d.start('sftp-1');
    await settle();
    d.drag('main', 10, 5);
    expect([...m.docked.keys()]).toEqual(['sftp-1']);
    await vi.advanceTimersByTimeAsync(16);
    d.drag('main', 7, -2);
    await vi.advanceTimersByTimeAsync(0);
    const moves = d.of('vornik-dock-move').map((e) => e.payload);
    expect(moves).toEqual([
      { origin: 'main', dx: 10, dy: 5, members: ['sftp-1'] },
      { origin: 'main', dx: 7, dy: -2, members: ['sftp-1'] },
    ]);
    expect(d.wins.get('sftp-1')).toMatchObject({ x: 917, y: 103 });
    // A follower moved by the group does not take itself out of it.
    expect(d.of('vornik-dock-detach')).toEqual([]);
  });

  it('a detached window dragged more than 6 px leaves the docked set; it is counted in again at the next drag', async () => {
    const d = new Desk();
    d.add('main', 100, 100, 800, 600);
    d.add('sftp-1', 900, 100, 400, 600);
    const m = d.start('main');
    d.start('sftp-1');
    await settle();
    d.drag('main', 1, 0);
    expect(m.docked.has('sftp-1')).toBe(true);
    await settle(500);
    d.drag('sftp-1', 3, 0);
    d.drag('sftp-1', 3, 0);
    expect(d.of('vornik-dock-detach')).toEqual([]);
    d.drag('sftp-1', 0, 1);
    expect(d.of('vornik-dock-detach').map((e) => e.payload)).toEqual([{ label: 'sftp-1' }]);
    expect(m.docked.has('sftp-1')).toBe(false);
    // Settling snaps it back to the edge; the main window's next gesture counts it in.
    await settle(500);
    expect(d.wins.get('sftp-1')).toMatchObject({ x: 901, y: 100 });
    d.drag('main', 2, 0);
    expect(m.docked.has('sftp-1')).toBe(true);
  });

  it('windows apart from the main window are not moved with it', async () => {
    const d = new Desk();
    d.add('main', 100, 100, 800, 600);
    d.add('tab-far', 2000, 1000, 400, 400);
    const m = d.start('main');
    d.start('tab-far');
    await settle();
    d.drag('main', 50, 0);
    expect(m.docked.size).toBe(0);
    expect(d.of('vornik-dock-move')).toEqual([]);
  });

  it('on Linux the main window asks the host to nudge the group, and followers only hold still', async () => {
    const d = new Desk();
    d.add('main', 100, 100, 800, 600);
    d.add('sftp-1', 900, 100, 400, 600);
    d.start('main', true);
    d.start('sftp-1', true);
    await settle();
    d.drag('main', 10, 0);
    expect(d.invoked.filter((c) => c.cmd === 'windows_nudge_group').map((c) => c.args)).toEqual([{ members: ['sftp-1'], dx: 10, dy: 0 }]);
    // The host moves the follower; its own move notification is not a user drag.
    d.drag('sftp-1', 10, 0);
    expect(d.of('vornik-dock-detach')).toEqual([]);
  });

  it('follow requests that arrive during a move are summed into one more move', async () => {
    const d = new Desk();
    d.add('sftp-1', 500, 500, 100, 100);
    const c = new DockController({ ...d.env('sftp-1'), moveSelfTo: vi.fn(async () => new Promise<void>((r) => setTimeout(r, 50))) });
    const env = c as unknown as { env: DockEnv };
    const move = env.env.moveSelfTo as ReturnType<typeof vi.fn>;
    for (const dx of [1, 2, 3]) c.message('vornik-dock-move', { origin: 'main', dx, dy: 0, members: ['sftp-1'] });
    await vi.advanceTimersByTimeAsync(200);
    expect(move.mock.calls).toEqual([
      [501, 500],
      [505, 500],
    ]);
  });

  it('ignores a dock move sent by itself or not naming it', () => {
    const d = new Desk();
    d.add('sftp-1', 0, 0, 10, 10);
    const c = d.start('sftp-1');
    c.message('vornik-dock-move', { origin: 'sftp-1', dx: 5, dy: 5, members: ['sftp-1'] });
    c.message('vornik-dock-move', { origin: 'main', dx: 5, dy: 5, members: ['tab-2'] });
    expect(d.wins.get('sftp-1')).toMatchObject({ x: 0, y: 0 });
  });

  it('the main window puts back a docked window that drifted more than 2 px', async () => {
    const d = new Desk();
    d.add('main', 100, 100, 800, 600);
    d.add('sftp-1', 900, 100, 400, 600);
    const m = d.start('main');
    d.start('sftp-1');
    await settle();
    d.drag('main', 1, 0);
    await settle(500);
    d.wins.get('sftp-1')!.y = 104; // the window manager nudged it
    m.resized();
    await settle();
    const last = d.of('vornik-dock-move').at(-1)!.payload;
    expect(last).toEqual({ origin: 'main', dx: 0, dy: -4, members: ['sftp-1'] });
    expect(d.wins.get('sftp-1')!.y).toBe(100);
  });

  it('focus: the main window restores minimized windows, then raises its group at most every 400 ms', async () => {
    const d = new Desk();
    d.add('main', 0, 0, 10, 10);
    const m = d.start('main');
    await m.focused();
    await m.focused();
    expect(d.invoked.map((c) => c.cmd)).toEqual(['windows_restore_minimized', 'windows_raise_group', 'windows_restore_minimized']);
    expect(d.invoked[1].args).toEqual({ focused: 'main' });
    await vi.advanceTimersByTimeAsync(401);
    await m.focused();
    expect(d.invoked.filter((c) => c.cmd === 'windows_raise_group')).toHaveLength(2);
  });

  it('a window minimized with its own button keeps the group down for 1200 ms', async () => {
    const d = new Desk();
    d.add('main', 0, 0, 10, 10);
    d.add('tab-1', 10, 0, 10, 10);
    const m = d.start('main');
    const t = d.start('tab-1');
    t.suppressRestore();
    expect(d.of('vornik-suppress-restore')[0].payload).toEqual({ until: Date.now() + 1200 });
    await m.focused();
    await t.focused();
    expect(d.invoked).toEqual([]);
    await vi.advanceTimersByTimeAsync(1201);
    await t.focused();
    expect(d.invoked.map((c) => c.cmd)).toEqual(['windows_raise_group']);
  });

  it('a minimized window that gains focus does not raise anything', async () => {
    const d = new Desk();
    d.add('tab-1', 0, 0, 10, 10);
    const c = new DockController({ ...d.env('tab-1'), isMinimized: async () => true });
    await c.focused();
    expect(d.invoked).toEqual([]);
  });

  it('a window that cannot be measured does not dock', async () => {
    const d = new Desk();
    d.add('main', 100, 100, 800, 600);
    const c = new DockController({ ...d.env('sftp-1'), measureAll: async () => [...d.wins.values()] });
    c.start();
    await settle();
    expect(d.emitted).toEqual([]);
  });
});
