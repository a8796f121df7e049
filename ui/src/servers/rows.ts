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

/** A row's identity across redraws: its server id or its group name. */
export const rowKey = (row: RailRow): string => (row.kind === 'server' ? `s:${row.server.id}` : `g:${row.group || '\u0000'}`);

/**
 * The row the keyboard moves to from `key`: the next or previous one, the first or
 * the last. Without a current row (or with one that is gone) the first server row is
 * taken, else the first row; null for an empty list.
 */
export function stepRow(rows: RailRow[], key: string | null, move: 1 | -1 | 'first' | 'last'): string | null {
  if (rows.length === 0) return null;
  if (move === 'first') return rowKey(rows[0]!);
  if (move === 'last') return rowKey(rows[rows.length - 1]!);
  const at = key === null ? -1 : rows.findIndex((r) => rowKey(r) === key);
  if (at < 0) return rowKey(rows.find((r) => r.kind === 'server') ?? rows[0]!);
  return rowKey(rows[Math.max(0, Math.min(rows.length - 1, at + move))]!);
}

/** The scroll position that brings row `index` into a viewport of `height`, or the current one when it is in sight. */
export function scrollToRow(index: number, scrollTop: number, height: number): number {
  const top = index * ROW_HEIGHT;
  if (top < scrollTop) return top;
  if (top + ROW_HEIGHT > scrollTop + height) return Math.max(0, top + ROW_HEIGHT - height);
  return scrollTop;
}
