import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS, SettingsStore, type Settings, type Timers } from './store';

function backend(stored: unknown, policy: unknown) {
  const sent: Settings[] = [];
  return {
    sent,
    get: () => (stored instanceof Error ? Promise.reject(stored) : Promise.resolve(stored)),
    set: (p: Settings) => {
      sent.push(p);
      return Promise.resolve(null);
    },
    policy: () => (policy instanceof Error ? Promise.reject(policy) : Promise.resolve(policy)),
  };
}

describe('settings patches', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('three quick changes become one patch with all three keys', async () => {
    const b = backend({ theme: 'Nord' }, { locked: [] });
    const s = new SettingsStore(b);
    await s.load();
    s.change({ fontSize: 15 });
    vi.advanceTimersByTime(100);
    s.change({ theme: 'Dracula' });
    vi.advanceTimersByTime(100);
    s.change({ density: 'compact' });
    vi.advanceTimersByTime(299);
    expect(b.sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(b.sent).toEqual([{ fontSize: 15, theme: 'Dracula', density: 'compact' }]);
    expect(s.value.theme).toBe('Dracula');
  });

  it('a patch of only locked keys changes nothing and sends nothing', async () => {
    const b = backend({ offline: true }, { locked: ['offline', 'theme'] });
    const s = new SettingsStore(b);
    await s.load();
    const seen: Settings[] = [];
    s.subscribe((v) => seen.push(v));
    s.change({ offline: false, theme: 'Nord' });
    vi.advanceTimersByTime(1000);
    expect(b.sent).toEqual([]);
    expect(seen).toEqual([]);
    expect(s.value.offline).toBe(true);
  });

  it('locked keys are cut out of a mixed patch', async () => {
    const b = backend({}, { locked: ['offline'] });
    const s = new SettingsStore(b);
    await s.load();
    s.change({ offline: false, fontSize: 20 });
    vi.advanceTimersByTime(300);
    expect(b.sent).toEqual([{ fontSize: 20 }]);
  });

  it('forced keys given as an object lock the same keys', async () => {
    const b = backend({}, { locked: { offline: true } });
    const s = new SettingsStore(b);
    await s.load();
    s.change({ offline: false });
    vi.advanceTimersByTime(300);
    expect(b.sent).toEqual([]);
  });

  it('a pending patch is sent at once when the view ends', async () => {
    const b = backend({}, {});
    const s = new SettingsStore(b);
    await s.load();
    s.change({ fontSize: 9 });
    s.flush();
    expect(b.sent).toEqual([{ fontSize: 9 }]);
    vi.advanceTimersByTime(1000);
    expect(b.sent).toHaveLength(1);
  });

  it('a failing policy read locks nothing; stored keys win over defaults, missing ones default', async () => {
    const b = backend({ theme: 'Nord' }, new Error('нет'));
    const s = new SettingsStore(b);
    await s.load();
    expect(s.isLocked('theme')).toBe(false);
    expect(s.value.theme).toBe('Nord');
    expect(s.value.fontSize).toBe(DEFAULT_SETTINGS.fontSize);
    expect(s.readable).toBe(true);
  });

  it('unreadable settings leave the defaults and are marked unreadable', async () => {
    const s = new SettingsStore(backend(new Error('нет'), {}));
    await s.load();
    expect(s.value).toEqual(DEFAULT_SETTINGS);
    expect(s.readable).toBe(false);
  });
});

class ManualTimers implements Timers {
  queue: { fn: () => void; at: number; id: number }[] = [];
  now = 0;
  private id = 0;
  set(fn: () => void, ms: number) {
    const id = ++this.id;
    this.queue.push({ fn, at: this.now + ms, id });
    return id;
  }
  clear(h: unknown) {
    this.queue = this.queue.filter((t) => t.id !== h);
  }
  advance(ms: number) {
    this.now += ms;
    const due = this.queue.filter((t) => t.at <= this.now);
    this.queue = this.queue.filter((t) => t.at > this.now);
    due.forEach((t) => t.fn());
  }
}

describe('settings store', () => {
  const make = (locked: Record<string, unknown> = {}) => {
    const sent: Record<string, unknown>[] = [];
    const timers = new ManualTimers();
    const store = new SettingsStore(
      { get: async () => ({ theme: 'Nord' }), set: async (p) => sent.push(p), policy: async () => ({ locked }) },
      { fontSize: 14 },
      timers,
    );
    return { store, sent, timers };
  };

  it('three quick changes go out as one patch 300 ms after the last', async () => {
    const { store, sent, timers } = make();
    await store.load();
    store.change({ a: 1 });
    timers.advance(200);
    store.change({ b: 2 });
    timers.advance(200);
    store.change({ c: 3 });
    timers.advance(299);
    expect(sent).toEqual([]);
    timers.advance(1);
    await Promise.resolve();
    expect(sent).toEqual([{ a: 1, b: 2, c: 3 }]);
    expect(store.value).toMatchObject({ theme: 'Nord', fontSize: 14, a: 1, b: 2, c: 3 });
  });

  it('a patch of only locked keys changes nothing and sends nothing', async () => {
    const { store, sent, timers } = make({ offline: true });
    await store.load();
    store.change({ offline: false });
    timers.advance(1000);
    await store.flush();
    expect(sent).toEqual([]);
    expect(store.value.offline).toBeUndefined();
  });

  it('locked keys are dropped from a mixed patch; a pending patch goes out on flush', async () => {
    const { store, sent } = make({ offline: true });
    await store.load();
    store.change({ offline: false, theme: 'Dracula' });
    await store.flush();
    expect(sent).toEqual([{ theme: 'Dracula' }]);
  });

  it('the native answer lists the forced keys; an object of keys with values counts the same', async () => {
    for (const locked of [['offline'], { offline: true }]) {
      const sent: unknown[] = [];
      const store = new SettingsStore({ get: async () => ({}), set: async (p) => sent.push(p), policy: async () => ({ locked }) }, {}, new ManualTimers());
      await store.load();
      store.change({ offline: false });
      await store.flush();
      expect(sent).toEqual([]);
    }
  });

  it('a failing policy read means no locked keys', async () => {
    const store = new SettingsStore({ get: async () => ({}), set: async () => ({}), policy: async () => Promise.reject('нет') }, {}, new ManualTimers());
    await store.load();
    expect(store.locked.size).toBe(0);
  });

  it('a change made before the stored settings arrived stays on top of them', async () => {
    let answer: (v: unknown) => void = () => {};
    const sent: unknown[] = [];
    const store = new SettingsStore(
      { get: () => new Promise((r) => (answer = r)), set: async (p) => sent.push(p), policy: async () => ({}) },
      {},
      new ManualTimers(),
    );
    const loading = store.load();
    store.change({ theme: 'Dracula' });
    answer({ theme: 'Nord', fontSize: 12 });
    await loading;
    expect(store.value).toMatchObject({ theme: 'Dracula', fontSize: 12 });
    expect(store.loaded).toBe(true);
    await store.flush();
    expect(sent).toEqual([{ theme: 'Dracula' }]);
  });

  it('a failed patch is kept as the last error and reported; the next good one clears it', async () => {
    const reported: unknown[] = [];
    let fail = true;
    const store = new SettingsStore(
      { get: async () => ({}), set: async () => (fail ? Promise.reject(new Error('диск')) : null), policy: async () => ({}) },
      {},
      new ManualTimers(),
      (e) => reported.push(e),
    );
    await store.load();
    store.change({ a: 1 });
    await expect(store.flush()).resolves.toBeUndefined();
    expect((store.lastError as Error).message).toBe('диск');
    expect(reported).toHaveLength(1);
    fail = false;
    store.change({ a: 2 });
    await store.flush();
    expect(store.lastError).toBeNull();
  });

  it('every subscriber of the one store sees a change at once', async () => {
    const { store } = make();
    await store.load();
    const a: unknown[] = [];
    const b: unknown[] = [];
    store.subscribe((s) => a.push(s.theme));
    const off = store.subscribe((s) => b.push(s.theme));
    store.change({ theme: 'Dracula' });
    off();
    store.change({ theme: 'Nord' });
    expect(a).toEqual(['Dracula', 'Nord']);
    expect(b).toEqual(['Dracula']);
  });
});
