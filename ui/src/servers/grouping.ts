// Groups, their order and the positions of servers inside them. Every change
// here becomes a list of {id, group, order} for servers_reorder.

import { groupOf, NO_GROUP, type ServerRecord } from './model';

export interface ReorderItem {
  id: string;
  group: string;
  order: number;
}

/** `groupOrder` first, then every other group in the order its first server comes. */
export function allGroups(servers: ServerRecord[], groupOrder: string[]): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  const add = (g: string) => {
    if (g && !seen.has(g)) {
      seen.add(g);
      out.push(g);
    }
  };
  for (const g of groupOrder) add(typeof g === 'string' ? g.trim() : '');
  for (const s of servers) add(groupOf(s));
  return out;
}

export function byOrderThenName(a: ServerRecord, b: ServerRecord): number {
  const oa = typeof a.order === 'number' ? a.order : 0;
  const ob = typeof b.order === 'number' ? b.order : 0;
  if (oa !== ob) return oa - ob;
  const na = a.name ?? '';
  const nb = b.name ?? '';
  return na < nb ? -1 : na > nb ? 1 : 0;
}

export interface GroupBucket {
  /** The group name; "" for the servers without a group. */
  group: string;
  title: string;
  servers: ServerRecord[];
}

/**
 * The buckets the rail shows: every known group (empty ones too), then "Без
 * группы" only when a shown server has no group. `shown` is the filtered list;
 * `all` decides which groups exist.
 */
export function groupBuckets(all: ServerRecord[], shown: ServerRecord[], groupOrder: string[]): GroupBucket[] {
  const groups = allGroups(all, groupOrder);
  const buckets = new Map<string, ServerRecord[]>(groups.map((g) => [g, []]));
  const loose: ServerRecord[] = [];
  for (const s of shown) {
    const g = groupOf(s);
    if (!g) loose.push(s);
    else buckets.get(g)?.push(s);
  }
  const out: GroupBucket[] = groups.map((g) => ({ group: g, title: g, servers: buckets.get(g)!.sort(byOrderThenName) }));
  if (loose.length) out.push({ group: '', title: NO_GROUP, servers: loose.sort(byOrderThenName) });
  return out;
}

/** Servers of one group ("" = without a group) in their shown order. */
export function serversOfGroup(all: ServerRecord[], group: string): ServerRecord[] {
  return all.filter((s) => groupOf(s) === group).sort(byOrderThenName);
}

/**
 * Moves `id` to position `index` of `group` (counted among that group's servers
 * without the moved one); the target group is renumbered 0, 1, 2 ….
 */
export function moveServer(all: ServerRecord[], id: string, group: string, index: number): ReorderItem[] {
  const moved = all.find((s) => s.id === id);
  if (!moved) return [];
  const rest = serversOfGroup(all, group).filter((s) => s.id !== id);
  const at = Math.max(0, Math.min(index, rest.length));
  rest.splice(at, 0, moved);
  return rest.map((s, order) => ({ id: s.id, group, order }));
}

/** Moves several servers to the end of a group, keeping their relative order. */
export function moveServersToGroup(all: ServerRecord[], ids: string[], group: string): ReorderItem[] {
  const movedSet = new Set(ids);
  const moving = all.filter((s) => movedSet.has(s.id)).sort(byOrderThenName);
  const rest = serversOfGroup(all, group).filter((s) => !movedSet.has(s.id));
  return [...rest, ...moving].map((s, order) => ({ id: s.id, group, order }));
}

export function renameGroupItems(all: ServerRecord[], from: string, to: string): ReorderItem[] {
  return serversOfGroup(all, from).map((s, order) => ({ id: s.id, group: to, order }));
}

export function deleteGroupItems(all: ServerRecord[], group: string): ReorderItem[] {
  return serversOfGroup(all, group).map((s, order) => ({ id: s.id, group: '', order }));
}

export function renameInOrder(groupOrder: string[], all: string[], from: string, to: string): string[] {
  const base = groupOrder.includes(from) ? groupOrder : all;
  return base.map((g) => (g === from ? to : g));
}

/** Moves a group before `beforeGroup` (or to the end when null) in the list of all groups. */
export function moveGroup(groups: string[], group: string, beforeGroup: string | null): string[] {
  const rest = groups.filter((g) => g !== group);
  const at = beforeGroup === null ? rest.length : rest.indexOf(beforeGroup);
  rest.splice(at < 0 ? rest.length : at, 0, group);
  return rest;
}

/** Swaps a group with its neighbour (-1 up, +1 down); unchanged at the ends. */
export function swapGroup(groups: string[], group: string, dir: -1 | 1): string[] {
  const i = groups.indexOf(group);
  const j = i + dir;
  if (i < 0 || j < 0 || j >= groups.length) return groups;
  const out = [...groups];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

/** Click selection: plain click selects one, Ctrl toggles, Shift takes the range from the anchor. */
export function nextSelection(
  visible: string[],
  selected: string[],
  anchor: string | null,
  id: string,
  mods: { ctrl?: boolean; shift?: boolean },
): { selected: string[]; anchor: string } {
  if (mods.shift && anchor && visible.includes(anchor)) {
    const a = visible.indexOf(anchor);
    const b = visible.indexOf(id);
    const [lo, hi] = a <= b ? [a, b] : [b, a];
    return { selected: visible.slice(lo, hi + 1), anchor };
  }
  if (mods.ctrl) {
    return {
      selected: selected.includes(id) ? selected.filter((x) => x !== id) : [...selected, id],
      anchor: id,
    };
  }
  return { selected: [id], anchor: id };
}
