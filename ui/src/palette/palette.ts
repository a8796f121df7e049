// The command palette's items and matching: the query, lower-cased and not
// split at spaces, must be a subsequence of "label hint".
import type { IconName } from '../icons/Icon';

export interface PaletteItem {
  id: string;
  label: string;
  hint: string;
  icon: IconName;
  group: 'Сервер' | 'Действие' | 'Рабочее место' | 'Вкладка';
  run: () => void;
  /** The key combination that does the same without the palette. */
  keys?: string;
}

export const PALETTE_LIMIT = 50;

export function isSubsequence(query: string, text: string): boolean {
  let i = 0;
  for (let j = 0; i < query.length && j < text.length; j++) if (text[j] === query[i]) i++;
  return i === query.length;
}

export function matchItems<T extends { label: string; hint: string }>(items: T[], query: string, limit = PALETTE_LIMIT): T[] {
  const q = query.toLowerCase();
  const out: T[] = [];
  for (const it of items) {
    if (out.length >= limit) break;
    if (!q || isSubsequence(q, `${it.label} ${it.hint}`.toLowerCase())) out.push(it);
  }
  return out;
}

export type PaletteAction =
  | 'local-terminal'
  | 'settings'
  | 'keygen'
  | 'tools'
  | 'add-server'
  | 'tasks'
  | 'action-log'
  | 'workspaces'
  | 'quit';

export const PALETTE_ACTIONS: { id: PaletteAction; label: string; hint: string; icon: IconName }[] = [
  { id: 'local-terminal', label: 'Новый локальный терминал', hint: '', icon: 'local-terminal' },
  { id: 'settings', label: 'Настройки', hint: '', icon: 'settings' },
  { id: 'keygen', label: 'Генерация ключей', hint: '', icon: 'key' },
  { id: 'tools', label: 'Утилиты', hint: 'порт, DNS, TLS, подсеть, хеш, JWT', icon: 'tools' },
  { id: 'add-server', label: 'Добавить сервер', hint: '', icon: 'add' },
  { id: 'tasks', label: 'Задачи', hint: 'шаги по порядку на выбранных серверах', icon: 'tasks' },
  { id: 'action-log', label: 'Журнал действий', hint: 'что и на каких серверах делали из Vornik', icon: 'action-log' },
  { id: 'workspaces', label: 'Профили рабочего пространства', hint: 'сохранить или открыть набор вкладок', icon: 'workspaces' },
  { id: 'quit', label: 'Выйти из Vornik', hint: 'закрыть приложение и все сессии', icon: 'quit' },
];

export const PALETTE_TOOLS = ['Terminal', 'Overview', 'Docker', 'Logs', 'Processes', 'Services', 'Tunnels'] as const;
const TOOL_ICONS: Record<(typeof PALETTE_TOOLS)[number], IconName> = {
  Terminal: 'terminal', Overview: 'overview', Docker: 'docker', Logs: 'logs', Processes: 'processes', Services: 'services', Tunnels: 'tunnels',
};

export interface PaletteTab {
  id: string;
  title: string;
  kind: 'terminal' | 'editor' | string;
}

export interface PaletteSources {
  servers: { id: string; name: string; username?: string; host?: string }[];
  /** Whether the active tab is a terminal tab with an SSH pane (its tools are offered). */
  activeSshTab: boolean;
  tabs: PaletteTab[];
  openServer(id: string): void;
  runAction(id: PaletteAction): void;
  switchTool(tool: (typeof PALETTE_TOOLS)[number]): void;
  focusTab(id: string): void;
  /** The current key combination of a keyboard command (the settings may have changed it). */
  comboOf?(command: string): string;
}

/** Palette actions that have a keyboard command of their own. */
export const ACTION_COMMANDS: Partial<Record<PaletteAction, string>> = { 'local-terminal': 'new-terminal', settings: 'open-settings' };

export function paletteItems(src: PaletteSources): PaletteItem[] {
  const items: PaletteItem[] = [];
  for (const s of src.servers) {
    items.push({
      id: `server:${s.id}`,
      label: s.name,
      hint: `${s.username ?? ''}@${s.host ?? ''}`,
      icon: 'server',
      group: 'Сервер',
      run: () => src.openServer(s.id),
    });
  }
  for (const a of PALETTE_ACTIONS) {
    const command = ACTION_COMMANDS[a.id];
    const keys = command ? src.comboOf?.(command) : undefined;
    items.push({ id: `action:${a.id}`, label: a.label, hint: a.hint, icon: a.icon, group: 'Действие', run: () => src.runAction(a.id), ...(keys ? { keys } : {}) });
  }
  if (src.activeSshTab) {
    for (const t of PALETTE_TOOLS) {
      items.push({ id: `tool:${t}`, label: t, hint: 'инструмент сервера', icon: TOOL_ICONS[t], group: 'Рабочее место', run: () => src.switchTool(t) });
    }
  }
  for (const t of src.tabs) {
    items.push({
      id: `tab:${t.id}`,
      label: t.title,
      hint: 'перейти к вкладке',
      icon: t.kind === 'editor' ? 'editor' : 'tab',
      group: 'Вкладка',
      run: () => src.focusTab(t.id),
    });
  }
  return items;
}

/** Highlight movement: arrows move within the list, clamped to its ends. */
export function moveHighlight(index: number, count: number, key: 'ArrowDown' | 'ArrowUp'): number {
  if (count === 0) return 0;
  return key === 'ArrowDown' ? Math.min(index + 1, count - 1) : Math.max(index - 1, 0);
}
