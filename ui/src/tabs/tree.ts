// The pane tree of a terminal tab: leaves are terminals, splits hold exactly
// two children side by side ("row") or one above the other ("col"). Every
// operation returns a new tree and leaves the old one untouched, so React
// state can hold it directly.

export type PaneKind = 'ssh' | 'local' | 'serial' | 'telnet' | 'raw';
export type PaneStatus = 'connecting' | 'connected' | 'reconnecting' | 'closed' | 'error';
export type SplitDir = 'row' | 'col';

export interface Leaf {
  type: 'leaf';
  id: string;
  kind: PaneKind;
  serverId?: string;
  title: string;
  status: PaneStatus;
  statusMsg?: string;
  /** Restart counter: a new value gives the pane a fresh terminal. */
  gen: number;
  sessionId?: string;
}

export interface Split {
  type: 'split';
  id: string;
  dir: SplitDir;
  children: [PaneNode, PaneNode];
  sizes: [number, number];
}

export type PaneNode = Leaf | Split;

/** The stored form: no ids, sessions or statuses. */
export type SavedNode =
  | { t: 'leaf'; kind: PaneKind; serverId?: string; title: string }
  | { t: 'split'; dir: SplitDir; sizes: [number, number]; children: [SavedNode, SavedNode] };

export type NewId = () => string;

export const defaultNewId: NewId = () => crypto.randomUUID();

export function newLeaf(newId: NewId, kind: PaneKind, title: string, serverId?: string): Leaf {
  const leaf: Leaf = { type: 'leaf', id: newId(), kind, title, status: 'connecting', gen: 0 };
  if (serverId !== undefined && kind !== 'local') leaf.serverId = serverId;
  return leaf;
}

/** Leaves in left-to-right (top-to-bottom) order. */
export function leaves(node: PaneNode | undefined): Leaf[] {
  if (!node) return [];
  if (node.type === 'leaf') return [node];
  return [...leaves(node.children[0]), ...leaves(node.children[1])];
}

export function findLeaf(node: PaneNode | undefined, id: string | undefined): Leaf | undefined {
  return id === undefined ? undefined : leaves(node).find((l) => l.id === id);
}

export function mapLeaves(node: PaneNode, fn: (leaf: Leaf) => Leaf): PaneNode {
  if (node.type === 'leaf') return fn(node);
  const a = mapLeaves(node.children[0], fn);
  const b = mapLeaves(node.children[1], fn);
  return a === node.children[0] && b === node.children[1] ? node : { ...node, children: [a, b] };
}

export function updateLeaf(node: PaneNode, id: string, fn: (leaf: Leaf) => Leaf): PaneNode {
  return mapLeaves(node, (l) => (l.id === id ? fn(l) : l));
}

/** Puts `added` beside the leaf `targetId`, the target first. */
export function splitLeaf(node: PaneNode, targetId: string, added: Leaf, dir: SplitDir, newId: NewId): PaneNode {
  if (node.type === 'leaf') {
    if (node.id !== targetId) return node;
    return { type: 'split', id: newId(), dir, children: [node, added], sizes: [50, 50] };
  }
  const a = splitLeaf(node.children[0], targetId, added, dir, newId);
  const b = a !== node.children[0] ? node.children[1] : splitLeaf(node.children[1], targetId, added, dir, newId);
  return a === node.children[0] && b === node.children[1] ? node : { ...node, children: [a, b] };
}

/** Removes a leaf; its sibling takes the parent's place. Null when the tree is left empty. */
export function removeLeaf(node: PaneNode, id: string): PaneNode | null {
  if (node.type === 'leaf') return node.id === id ? null : node;
  const a = removeLeaf(node.children[0], id);
  const b = removeLeaf(node.children[1], id);
  if (a === null) return b;
  if (b === null) return a;
  return a === node.children[0] && b === node.children[1] ? node : { ...node, children: [a, b] };
}

const clampShare = (pct: number) => Math.min(90, Math.max(10, pct));

/** A dragged divider: the first child's share follows the pointer within 10..90 %. */
export function setSplitShare(node: PaneNode, splitId: string, firstPct: number): PaneNode {
  if (node.type === 'leaf') return node;
  if (node.id === splitId) {
    const first = clampShare(Number.isFinite(firstPct) ? firstPct : 50);
    return { ...node, sizes: [first, 100 - first] };
  }
  const a = setSplitShare(node.children[0], splitId, firstPct);
  const b = setSplitShare(node.children[1], splitId, firstPct);
  return a === node.children[0] && b === node.children[1] ? node : { ...node, children: [a, b] };
}

/** The next (step 1) or previous (step -1) leaf, cyclic; the same id with fewer than two leaves. */
export function stepLeaf(node: PaneNode | undefined, id: string | undefined, step: 1 | -1): string | undefined {
  const ids = leaves(node).map((l) => l.id);
  if (ids.length < 2) return id;
  const at = id === undefined ? -1 : ids.indexOf(id);
  if (at < 0) return ids[0];
  return ids[(at + step + ids.length) % ids.length];
}

export function toSaved(node: PaneNode): SavedNode {
  if (node.type === 'leaf') {
    const s: SavedNode = { t: 'leaf', kind: node.kind, title: node.title };
    if (node.serverId !== undefined) s.serverId = node.serverId;
    return s;
  }
  return { t: 'split', dir: node.dir, sizes: [...node.sizes], children: [toSaved(node.children[0]), toSaved(node.children[1])] };
}

const KINDS: readonly PaneKind[] = ['ssh', 'local', 'serial', 'telnet', 'raw'];

/**
 * Rebuilds a tree from its stored form with fresh ids. Leaves whose server
 * `keep` refuses are dropped (their sibling takes the place); malformed nodes
 * are dropped too. Null when nothing is left.
 */
export function fromSaved(saved: unknown, newId: NewId, keep: (serverId: string) => boolean = () => true): PaneNode | null {
  if (typeof saved !== 'object' || saved === null) return null;
  const s = saved as Record<string, unknown>;
  if (s.t === 'leaf') {
    const kind = KINDS.includes(s.kind as PaneKind) ? (s.kind as PaneKind) : 'local';
    const serverId = typeof s.serverId === 'string' && s.serverId !== '' ? s.serverId : undefined;
    if (kind !== 'local' && (serverId === undefined || !keep(serverId))) return null;
    return newLeaf(newId, kind, typeof s.title === 'string' ? s.title : '', serverId);
  }
  if (s.t === 'split' && Array.isArray(s.children) && s.children.length === 2) {
    const a = fromSaved(s.children[0], newId, keep);
    const b = fromSaved(s.children[1], newId, keep);
    if (a === null) return b;
    if (b === null) return a;
    const dir: SplitDir = s.dir === 'col' ? 'col' : 'row';
    const sizes = Array.isArray(s.sizes) && typeof s.sizes[0] === 'number' ? clampShare(s.sizes[0]) : 50;
    return { type: 'split', id: newId(), dir, children: [a, b], sizes: [sizes, 100 - sizes] };
  }
  return null;
}

/** The pane kind a saved server opens as. */
export function paneKindOfServer(server: { connection?: unknown }): PaneKind {
  const c = server.connection;
  return c === 'serial' || c === 'telnet' || c === 'raw' ? c : 'ssh';
}
