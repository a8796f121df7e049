// The first tabs of the main window: the saved layout when asked to restore
// it, else the tabs that carried the file manager (and the servers of the
// remembered detached windows), else a local terminal when asked for one.

import { openLocal, openServer, restoredTabs, emptyTabs, type ServerRef, type Tab, type TabsState } from '../tabs/model';
import { leaves, type NewId } from '../tabs/tree';
import type { Settings } from '../settings/store';

export function startupTabs(settings: Settings, layout: unknown, aux: unknown, servers: ServerRef[], newId: NewId): TabsState {
  const known = new Set(servers.map((s) => s.id));
  const keepServer = (id: string) => known.has(id);
  const saved = Array.isArray(layout) ? layout : [];

  if (settings.restoreTabsOnStart === true && saved.length) {
    const tabs = restoredTabs(saved, newId, { withTools: true, keepServer });
    if (tabs.length) return { ...emptyTabs(), tabs, active: tabs[tabs.length - 1]!.key };
  }

  if (settings.restoreAuxOnStart === true) {
    const withFiles = saved.filter((t) => {
      const o = t as Record<string, unknown> | null;
      return !!o && (o.sftpOpen === true || o.workspace === 'files' || o.workspace === 'resources');
    });
    const tabs: Tab[] = restoredTabs(withFiles, newId, { withTools: true, keepServer });
    const hasTab = (serverId: string) => tabs.some((t) => leaves(t.root).some((l) => l.serverId === serverId));
    const windows = (aux as { windows?: unknown } | null)?.windows;
    for (const w of Array.isArray(windows) ? windows : []) {
      const serverId = (w as { serverId?: unknown })?.serverId;
      if (typeof serverId !== 'string' || !known.has(serverId) || hasTab(serverId)) continue;
      const savedTab = saved.find((t) => leaves(restoredTabs([t], newId, { withTools: false, keepServer })[0]?.root).some((l) => l.serverId === serverId));
      const again = savedTab ? restoredTabs([savedTab], newId, { withTools: false, keepServer }) : [];
      if (again.length) tabs.push(...again);
      else tabs.push(...openServer(emptyTabs(), servers.find((s) => s.id === serverId)!, newId).tabs);
    }
    if (tabs.length) return { ...emptyTabs(), tabs, active: tabs[tabs.length - 1]!.key };
  }

  if (settings.openLocalOnStart === true) return openLocal(emptyTabs(), newId);
  return emptyTabs();
}
