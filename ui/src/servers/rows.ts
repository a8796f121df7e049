// The rail as one flat list of rows (group headers and servers), so a long
// list can be drawn a window at a time.

import { groupBuckets } from './grouping';
import type { ServerRecord } from './model';
import { filterServers } from './search';

export type RailRow =
  | { kind: 'group'; group: string; title: string; count: number; collapsed: boolean }
  | { kind: 'server'; group: string; index: number; server: ServerRecord };

export function railRows(servers: ServerRecord[], query: string, groupOrder: string[], collapsed: string[]): { rows: RailRow[]; shown: number } {
  const shown = filterServers(servers, query);
  const searching = query.trim() !== '';
  const rows: RailRow[] = [];
  for (const b of groupBuckets(servers, shown, groupOrder)) {
    // While searching, a group without hits says nothing useful.
    if (searching && b.servers.length === 0) continue;
    const isCollapsed = !searching && collapsed.includes(b.group || '');
    rows.push({ kind: 'group', group: b.group, title: b.title, count: b.servers.length, collapsed: isCollapsed });
    if (!isCollapsed) b.servers.forEach((server, index) => rows.push({ kind: 'server', group: b.group, index, server }));
  }
  return { rows, shown: shown.length };
}

export const ROW_HEIGHT = 34;
export const OVERSCAN = 8;

/** The slice of rows to draw for a scroll position. */
export function visibleWindow(count: number, scrollTop: number, viewport: number): { from: number; to: number } {
  const from = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const to = Math.min(count, Math.ceil((scrollTop + Math.max(viewport, ROW_HEIGHT)) / ROW_HEIGHT) + OVERSCAN);
  return { from, to };
}
