// The folder comparison dialog's rules: which rows are shown, which files an upload
// takes, the check against a fresh comparison, and the folders and batches of the
// upload. No DOM or React here.
import { sizeText as amountText } from '../app/units';

export type SyncKind = 'changed' | 'new' | 'remoteNewer' | 'unsure' | 'remoteOnly' | 'same';

export interface SyncItem {
  rel: string;
  kind: SyncKind;
  localSize: number | null;
  localMtime: number | null;
  remoteSize: number | null;
  remoteMtime: number | null;
}

export interface SyncPlan {
  localRoot: string;
  remoteRoot: string;
  timeKnown: boolean;
  items: SyncItem[];
  remoteDirs: string[];
  refused: { rel: string; why: string }[];
}

export const KIND_LABELS: Record<SyncKind, string> = {
  changed: 'изменён',
  new: 'новый',
  remoteNewer: 'на сервере новее',
  unsure: 'не определить',
  remoteOnly: 'только на сервере',
  same: 'совпадает',
};

export const MAX_ROWS = 500;
export const SCP_NOTE =
  'Файлы на этом сервере идут по SCP, а там время правки не узнать. Файлы одного размера помечены «не определить»: одинаковое содержимое этим не доказано.';
export const NOTHING_TEXT = 'Отличий нет - заливать нечего.';
export const NOT_DELETED_TEXT = 'Файлы, которых здесь нет, на сервере не удаляются.';

export function shownRows(plan: SyncPlan, showSame: boolean): { rows: SyncItem[]; note: string | null } {
  const all = plan.items.filter((i) => showSame || i.kind !== 'same');
  const note = all.length > MAX_ROWS ? `Показаны первые ${MAX_ROWS} из ${all.length}.` : null;
  return { rows: all.slice(0, MAX_ROWS), note };
}

export interface UploadChoice {
  remoteNewer: boolean;
  unsure: boolean;
}

export function toUpload(plan: SyncPlan, choice: UploadChoice): SyncItem[] {
  return plan.items.filter(
    (i) => i.kind === 'changed' || i.kind === 'new' || (choice.remoteNewer && i.kind === 'remoteNewer') || (choice.unsure && i.kind === 'unsure'),
  );
}

export function countOf(plan: SyncPlan, kind: SyncKind): number {
  return plan.items.filter((i) => i.kind === kind).length;
}

/** The picked files whose server copy differs in the fresh comparison (or is gone from it). */
export function changedSince(picked: SyncItem[], fresh: SyncPlan): string[] {
  const now = new Map(fresh.items.map((i) => [i.rel, i]));
  return picked.filter((p) => {
    const n = now.get(p.rel);
    return !n || n.remoteSize !== p.remoteSize || n.remoteMtime !== p.remoteMtime;
  }).map((p) => p.rel);
}

export function changedNote(rels: string[]): string {
  return `После сравнения на сервере изменились файлы (${rels.length}): ${rels.slice(0, 5).join(', ')}${rels.length > 5 ? '…' : ''}. Сравнение обновлено - проверьте и залейте снова.`;
}

function parentRel(rel: string): string {
  const at = rel.lastIndexOf('/');
  return at < 0 ? '' : rel.slice(0, at);
}

function joinRemote(root: string, rel: string): string {
  if (!rel) return root;
  return root.endsWith('/') ? root + rel : `${root}/${rel}`;
}

/** The server folders the picked files need and the server lacks: shallowest first, then by name. */
export function foldersToCreate(plan: SyncPlan, picked: SyncItem[]): string[] {
  const have = new Set(plan.remoteDirs);
  const need = new Set<string>();
  for (const p of picked) {
    for (let d = parentRel(p.rel); d; d = parentRel(d)) if (!have.has(d)) need.add(d);
  }
  const depth = (r: string) => r.split('/').length;
  return [...need].sort((a, b) => depth(a) - depth(b) || (a < b ? -1 : a > b ? 1 : 0)).map((r) => joinRemote(plan.remoteRoot, r));
}

/** One upload per server folder: that folder and the local files that go into it. */
export function uploadBatches(plan: SyncPlan, picked: SyncItem[]): { remoteDir: string; paths: string[] }[] {
  const by = new Map<string, string[]>();
  const local = plan.localRoot.replace(/\/+$/, '') || '/';
  for (const p of picked) {
    const dir = joinRemote(plan.remoteRoot, parentRel(p.rel));
    const list = by.get(dir) ?? [];
    list.push(local === '/' ? `/${p.rel}` : `${local}/${p.rel}`);
    by.set(dir, list);
  }
  return [...by.entries()].map(([remoteDir, paths]) => ({ remoteDir, paths }));
}

export const sizeText = (n: number | null): string => (n === null ? '-' : amountText(n));

export function sizesText(i: SyncItem): string {
  if (i.localSize !== null && i.remoteSize !== null && i.localSize !== i.remoteSize) return `${sizeText(i.localSize)} → ${sizeText(i.remoteSize)}`;
  return sizeText(i.localSize ?? i.remoteSize);
}
