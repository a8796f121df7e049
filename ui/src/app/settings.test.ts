import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS, SettingsStore, type Settings } from './settings';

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
