// The rail's changes as native calls. Each returns nothing on success and
// lets the caller read the server list again; failures reach the caller as
// rejections and are shown as their error text.

import type { Api } from '../bridge/api';
import { allGroups, deleteGroupItems, moveGroup, moveServer, moveServersToGroup, renameGroupItems, renameInOrder, swapGroup } from './grouping';
import { importMessage, type Importer } from './importers';
import type { ServerRecord } from './model';

export interface SettingsWriter {
  readonly value: Record<string, unknown>;
  change(patch: Record<string, unknown>): void;
}

export function groupOrderOf(settings: Record<string, unknown>): string[] {
  const g = settings.groupOrder;
  return Array.isArray(g) ? g.filter((x): x is string => typeof x === 'string') : [];
}

/** The stored record with some keys changed; no secret is sent, so the stored ones stay. */
function withoutSecrets(s: ServerRecord): ServerRecord {
  const { password: _p, passphrase: _pp, ...rest } = s as ServerRecord & { password?: unknown; passphrase?: unknown };
  return rest as ServerRecord;
}

export async function saveChanged(api: Api, servers: ServerRecord[], ids: string[], change: (s: ServerRecord) => ServerRecord): Promise<void> {
  for (const s of servers.filter((x) => ids.includes(x.id))) await api.servers.save(change(withoutSecrets(s)));
}

export function setFavorite(api: Api, servers: ServerRecord[], ids: string[], on: boolean) {
  return saveChanged(api, servers, ids, (s) => {
    const out = { ...s };
    if (on) out.favorite = true;
    else delete out.favorite;
    return out;
  });
}

export function setEnv(api: Api, servers: ServerRecord[], ids: string[], env: string) {
  return saveChanged(api, servers, ids, (s) => ({ ...s, env }));
}

export async function removeServers(api: Api, ids: string[]): Promise<void> {
  for (const id of ids) await api.servers.remove(id);
}

export async function moveToGroup(api: Api, servers: ServerRecord[], ids: string[], group: string): Promise<void> {
  await api.servers.reorder(moveServersToGroup(servers, ids, group));
}

export async function dropServer(api: Api, servers: ServerRecord[], id: string, group: string, index: number): Promise<void> {
  const items = moveServer(servers, id, group, index);
  if (items.length) await api.servers.reorder(items);
}

/** Appends a group to `groupOrder`; the error text when the name is taken, null when done or blank. */
export function createGroup(servers: ServerRecord[], st: SettingsWriter, name: string): string | null {
  const n = name.trim();
  if (!n) return null;
  const groups = allGroups(servers, groupOrderOf(st.value));
  if (groups.includes(n)) return `Группа «${n}» уже есть`;
  st.change({ groupOrder: [...groups, n] });
  return null;
}

export async function renameGroup(api: Api, servers: ServerRecord[], st: SettingsWriter, from: string, to: string): Promise<string | null> {
  const n = to.trim();
  if (!n || n === from) return null;
  const groups = allGroups(servers, groupOrderOf(st.value));
  if (groups.includes(n)) return `Группа «${n}» уже есть`;
  const items = renameGroupItems(servers, from, n);
  if (items.length) await api.servers.reorder(items);
  st.change({ groupOrder: renameInOrder(groupOrderOf(st.value), groups, from, n) });
  return null;
}

export async function deleteGroup(api: Api, servers: ServerRecord[], st: SettingsWriter, group: string): Promise<boolean> {
  if (!(await api.dialogs.confirm(`Удалить группу «${group}»? Серверы останутся, но окажутся без группы.`))) return false;
  const items = deleteGroupItems(servers, group);
  if (items.length) await api.servers.reorder(items);
  const groups = allGroups(servers, groupOrderOf(st.value));
  st.change({ groupOrder: groups.filter((g) => g !== group) });
  return true;
}

export function dropGroup(servers: ServerRecord[], st: SettingsWriter, group: string, before: string | null): void {
  st.change({ groupOrder: moveGroup(allGroups(servers, groupOrderOf(st.value)), group, before) });
}

export function shiftGroup(servers: ServerRecord[], st: SettingsWriter, group: string, dir: -1 | 1): void {
  st.change({ groupOrder: swapGroup(allGroups(servers, groupOrderOf(st.value)), group, dir) });
}

export function toggleCollapsed(st: SettingsWriter, group: string): void {
  const cur = Array.isArray(st.value.collapsedGroups) ? (st.value.collapsedGroups as string[]) : [];
  st.change({ collapsedGroups: cur.includes(group) ? cur.filter((g) => g !== group) : [...cur, group] });
}

/** Runs one importer and reports its answer in one message. */
export async function runImport(api: Api, importer: Importer): Promise<string> {
  const answer = await api.servers[importer.method]();
  const text = importMessage(answer);
  await api.dialogs.message(text, { title: 'Vornik' }).catch(() => {});
  return text;
}
