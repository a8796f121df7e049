// React side of the settings store: one store per window, re-rendering on change.

import { useEffect, useMemo, useState } from 'react';
import type { Api } from '../bridge/api';
import { SettingsStore, type SettingsObj } from './store';

export function createSettingsStore(api: Api): SettingsStore {
  return new SettingsStore({
    get: () => api.settings.get<SettingsObj>(),
    set: (patch) => api.settings.set(patch),
    policy: () => api.policy.status() as Promise<{ locked?: unknown } | null>,
  });
}

export function useSettingsStore(api: Api): { store: SettingsStore; settings: SettingsObj; loaded: boolean } {
  const store = useMemo(() => createSettingsStore(api), [api]);
  const [settings, setSettings] = useState<SettingsObj>(store.settings);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    const off = store.subscribe((s) => setSettings(s));
    store.load().finally(() => setLoaded(true));
    return () => {
      off();
      // A patch still waiting goes out when the view ends.
      void store.flush();
    };
  }, [store]);
  return { store, settings, loaded };
}
