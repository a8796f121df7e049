// Workspace profiles: named sets of terminal tabs saved with their splits
// and tools, holding only references to servers.

import type { SavedTab, ServerRef } from './model';
import type { SavedNode } from './tree';

export interface WorkspaceProfile {
  id?: string;
  name: string;
  tabs: SavedTab[];
  savedAt: number;
}

export const NAME_LIMIT = 60;

/** Word form of a counted noun: 1 вкладка, 2 вкладки, 5 вкладок (11-14 take the third form). */
export function wordForm(n: number, one: string, few: string, many: string): string {
  const mod100 = Math.abs(n) % 100;
  const mod10 = mod100 % 10;
  if (mod10 === 1 && mod100 !== 11) return one;
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return few;
  return many;
}

/** A validation text for a new name, or null when it may be saved. */
export function nameProblem(name: string, profiles: WorkspaceProfile[]): string | null {
  const n = name.trim();
  if (!n) return 'Нужно название';
  if ([...n].length > NAME_LIMIT) return `Название длиннее ${NAME_LIMIT} символов`;
  const lower = n.toLocaleLowerCase('ru');
  const clash = profiles.find((p) => p.name.trim().toLocaleLowerCase('ru') === lower);
  if (clash) return `Профиль «${clash.name}» уже есть`;
  return null;
}

function savedLeaves(node: SavedNode | undefined): Extract<SavedNode, { t: 'leaf' }>[] {
  if (!node || typeof node !== 'object') return [];
  if (node.t === 'leaf') return [node];
  if (node.t === 'split' && Array.isArray(node.children)) return node.children.flatMap((c) => savedLeaves(c));
  return [];
}

/** "2 вкладки · web, db и ещё 1 · локальных терминалов: 1 · удалённых серверов: 1". */
export function profileSummary(p: WorkspaceProfile, servers: ServerRef[]): string {
  const tabs = Array.isArray(p.tabs) ? p.tabs : [];
  const parts = [`${tabs.length} ${wordForm(tabs.length, 'вкладка', 'вкладки', 'вкладок')}`];
  const byId = new Map(servers.map((s) => [s.id, s]));
  const names: string[] = [];
  const seen = new Set<string>();
  let locals = 0;
  let removed = 0;
  for (const leaf of tabs.flatMap((t) => savedLeaves(t.root))) {
    if (leaf.kind === 'local') {
      locals += 1;
      continue;
    }
    const server = leaf.serverId ? byId.get(leaf.serverId) : undefined;
    if (!server) {
      removed += 1;
      continue;
    }
    if (seen.has(server.id)) continue;
    seen.add(server.id);
    names.push(server.name || server.host || server.id);
  }
  if (names.length) parts.push(names.slice(0, 4).join(', ') + (names.length > 4 ? ` и ещё ${names.length - 4}` : ''));
  if (locals) parts.push(`локальных терминалов: ${locals}`);
  if (removed) parts.push(`удалённых серверов: ${removed}`);
  return parts.join(' · ');
}

export const sortProfiles = (list: WorkspaceProfile[]) => [...list].sort((a, b) => a.name.localeCompare(b.name, 'ru'));

export const unsavedQuestion = (titles: string[]) =>
  `Во вкладках ${titles.map((t) => `«${t}»`).join(', ')} есть несохранённые изменения. Закрыть без сохранения?`;
