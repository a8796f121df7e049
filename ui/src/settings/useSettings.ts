// React side of the settings store: one store per window, handed to every view
// in it, so a change made in one view reaches the others at once.

import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { Api } from '../bridge/api';
import { SettingsStore, type Settings } from './store';

export function createSettingsStore(api: Api): SettingsStore {
  return new SettingsStore({
    get: () => api.settings.get(),
    set: (patch) => api.settings.set(patch),
    policy: () => api.policy.status(),
  });
}

/** The window's own store: read once, with a patch still waiting sent when the view ends. */
export function useWindowSettingsStore(api: Api): { store: SettingsStore; loaded: boolean } {
  const store = useMemo(() => createSettingsStore(api), [api]);
  const [loaded, setLoaded] = useState(store.loaded);
  useEffect(() => {
    let gone = false;
    store.load().finally(() => !gone && setLoaded(true));
    return () => {
      gone = true;
      void store.flush();
    };
  }, [store]);
  return { store, loaded };
}

/** The store's current settings; the caller re-renders on every change. */
export function useSettings(store: SettingsStore): Settings {
  return useSyncExternalStore(
    (fn) => store.subscribe(fn),
    () => store.value,
  );
}
