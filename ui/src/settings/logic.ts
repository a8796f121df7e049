// The settings dialog's rules without any view: the policy summary, the
// controls' values and the texts of the security and storage section.

import { DEFAULT_THRESHOLDS } from '../servers/form';
import { parseThreshold } from '../servers/form';
import { DEFAULT_FONT_FAMILY, lockedKeysOf } from './store';

export interface PolicyStatus {
  sources?: string[];
  locked?: string[] | Record<string, unknown> | null;
  allowedHosts?: string[] | null;
  forbidLegacySshAlgorithms?: boolean;
  forbidSavedPasswords?: boolean;
  requireMasterPassword?: boolean;
  forbidLocalTerminal?: boolean;
  forbidSessionRecording?: boolean;
  error?: string | null;
}

export const POLICY_CAPTIONS: Record<string, string> = {
  actionLog: 'журнал действий',
  actionLogSyslog: 'отправка журнала в syslog',
  offline: 'закрытый контур',
  closeToTray: 'сворачивание в трей',
  autoReconnect: 'авто-переподключение SSH',
  rdpCaptureShortcuts: 'перехват сочетаний в RDP',
  restoreTabsOnStart: 'восстановление вкладок',
  openLocalOnStart: 'локальный терминал при запуске',
  externalEditor: 'внешний редактор',
  sftpConcurrency: 'параллельные SFTP-передачи',
  theme: 'цветовая схема',
  fontSize: 'размер шрифта',
  fontFamily: 'шрифт',
  keybindings: 'горячие клавиши',
};

export function policyLines(p: PolicyStatus | null): string[] {
  if (!p) return [];
  const lines: string[] = [];
  if (p.error) lines.push(`Политика администратора не применена: ${p.error}`);
  const sources = Array.isArray(p.sources) ? p.sources : [];
  if (sources.length) {
    const r: string[] = [];
    const forced = lockedKeysOf(p.locked);
    if (forced.length) r.push(`заданы настройки: ${forced.map((k) => POLICY_CAPTIONS[k] ?? k).join(', ')}`);
    if (Array.isArray(p.allowedHosts)) {
      r.push(p.allowedHosts.length ? `подключаться можно только к: ${p.allowedHosts.join(', ')}` : 'подключаться нельзя ни к одному серверу');
    }
    if (p.forbidLegacySshAlgorithms) r.push('устаревшие алгоритмы SSH запрещены');
    if (p.forbidSavedPasswords) r.push('пароли не сохраняются и спрашиваются при подключении');
    if (p.requireMasterPassword) r.push('мастер-пароль обязателен');
    if (p.forbidLocalTerminal) r.push('локальный терминал запрещён');
    if (p.forbidSessionRecording) r.push('запись сессии в файл запрещена');
    lines.push(
      `Политика администратора: ${r.length ? r.join('; ') : 'без ограничений'}. Заданное ей здесь не меняется. Источник: ${sources.join(', ')}.`,
    );
  }
  return lines;
}

export const THEMES = [
  'Tokyo Night', 'Tokyo Night Storm', 'Dracula', 'One Dark', 'Nord', 'Gruvbox Dark', 'Catppuccin Mocha', 'Monokai',
  'Night Owl', 'Palenight', 'Ayu Dark', 'GitHub Dark', 'Rosé Pine', 'Solarized Dark', 'Solarized Light', 'One Light',
  'Catppuccin Latte',
];

export const DEFAULT_FONT = DEFAULT_FONT_FAMILY;
export const FONTS = [DEFAULT_FONT, 'Consolas, monospace', '"JetBrains Mono", monospace', '"Fira Code", monospace', '"Courier New", monospace'];

/** A font list is shown by its first name without quotes. */
export function fontCaption(list: string): string {
  return (list.split(',')[0] ?? '').trim().replace(/^"|"$/g, '');
}

export function shellChoices(platform: string | null): { label: string; options: [string, string][] } {
  if (platform === 'windows') {
    return {
      label: 'Shell локального терминала (Windows)',
      options: [
        ['auto', 'Авто (PowerShell → cmd)'],
        ['pwsh', 'PowerShell 7 (pwsh)'],
        ['powershell', 'Windows PowerShell'],
        ['cmd', 'cmd.exe'],
        ['wsl', 'WSL'],
      ],
    };
  }
  return {
    label: 'Shell локального терминала',
    options: [
      ['auto', 'Авто ($SHELL)'],
      ['bash', '/bin/bash'],
      ['zsh', '/bin/zsh'],
      ['fish', '/usr/bin/fish'],
    ],
  };
}

/**
 * The Linux shell choices whose program exists, given the folder listings of the
 * folders the paths name ("/bin/bash" needs "bash" in the listing of "/bin").
 * The automatic choice and the stored one always stay. Null listings (not asked
 * or not answered) leave every choice offered.
 */
export function installedShells(options: [string, string][], listed: Map<string, Set<string>> | null, stored: unknown): [string, string][] {
  if (!listed) return options;
  return options.filter(([v, path]) => {
    if (v === 'auto' || v === stored || !path.startsWith('/')) return true;
    const cut = path.lastIndexOf('/');
    const names = listed.get(path.slice(0, cut) || '/');
    return names ? names.has(path.slice(cut + 1)) : true;
  });
}

/** The names in a `localfs_list` answer, or null for an answer of another shape. */
export function listedNames(answer: unknown): Set<string> | null {
  const entries = (answer as { entries?: unknown } | null)?.entries;
  if (!Array.isArray(entries)) return null;
  return new Set(entries.flatMap((e) => (typeof (e as { name?: unknown })?.name === 'string' ? [(e as { name: string }).name] : [])));
}

/** Font lists compare by their names, whatever their spacing and quoting. */
export function sameFontList(a: string, b: string): boolean {
  const norm = (s: string) =>
    s
      .split(',')
      .map((x) => x.trim().replace(/^["']|["']$/g, '').toLowerCase())
      .join(',');
  return norm(a) === norm(b);
}

/**
 * The font choices: the table's lists whose first font this machine has (the
 * default list always), with the stored list in place of the one it matches,
 * or first when it matches none; each list once.
 */
export function fontChoices(stored: string, installed: (family: string) => boolean): string[] {
  const out: string[] = [];
  for (const f of FONTS) {
    const isStored = sameFontList(f, stored);
    if (f !== DEFAULT_FONT && !isStored && !installed(fontCaption(f))) continue;
    out.push(isStored ? stored : f);
  }
  if (!out.some((f) => sameFontList(f, stored))) out.unshift(stored);
  return out;
}

/** The caption of a font list: its first font this machine has, else its first. */
export function fontListCaption(list: string, installed: (family: string) => boolean): string {
  const names = list.split(',').map((x) => x.trim().replace(/^["']|["']$/g, ''));
  return names.find((n) => n && n !== 'monospace' && installed(n)) ?? fontCaption(list);
}

export function sftpConcurrencyShown(v: unknown): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : 4;
  return Math.min(8, Math.max(1, n));
}

export const SFTP_COLUMNS: [string, string][] = [
  ['name', 'Имя'],
  ['ext', 'Тип (расширение)'],
  ['mode', 'Права'],
  ['size', 'Размер'],
  ['mtime', 'Дата изменения'],
];

/** The columns after one box changes: all five keys, the name always on. */
export function sftpColumns(current: unknown, key: string, on: boolean): Record<string, boolean> {
  const cur = (current && typeof current === 'object' ? current : {}) as Record<string, unknown>;
  const out: Record<string, boolean> = {};
  for (const [k] of SFTP_COLUMNS) out[k] = k === 'name' ? true : k === key ? on : cur[k] !== false;
  return out;
}

type Pair = { warn: number; bad: number };

/** An entry replaces one value of `healthThresholds`; an invalid one changes nothing (null). */
export function thresholdPatch(current: unknown, metric: string, which: 'warn' | 'bad', text: string): Record<string, Pair> | null {
  const n = parseThreshold(text);
  if (n === null) return null;
  const cur = (current && typeof current === 'object' ? current : {}) as Record<string, Partial<Pair>>;
  const base = { ...DEFAULT_THRESHOLDS[metric], ...(cur[metric] ?? {}) } as Pair;
  return { ...(cur as Record<string, Pair>), [metric]: { ...base, [which]: n } };
}

export interface SyslogSetting {
  enabled?: boolean;
  host?: string;
  port?: number;
  protocol?: string;
}

export function syslogToggle(current: unknown, on: boolean): SyslogSetting {
  const cur = (current && typeof current === 'object' ? current : {}) as SyslogSetting;
  if (!on) return { ...cur, enabled: false };
  return {
    host: typeof cur.host === 'string' ? cur.host : '',
    port: typeof cur.port === 'number' ? cur.port : 514,
    protocol: cur.protocol === 'tcp' ? 'tcp' : 'udp',
    ...cur,
    enabled: true,
  };
}

/** A port entry of the syslog block; an invalid one means 514. */
export function syslogPort(text: string): number {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return 514;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : 514;
}

export type PasswordAction = 'enable' | 'disable' | 'export' | 'import';

/** What a password form is busy with: the key derivation and the backup's encryption take seconds. */
export const PASSWORD_BUSY: Record<PasswordAction, string> = {
  enable: 'Вычисляю ключ из пароля и шифрую секреты…',
  disable: 'Проверяю пароль и расшифровываю секреты…',
  export: 'Вычисляю ключ и шифрую бэкап…',
  import: 'Вычисляю ключ и читаю бэкап…',
};

export const PASSWORD_TITLES: Record<PasswordAction, string> = {
  enable: 'Задайте мастер-пароль',
  disable: 'Введите текущий мастер-пароль',
  export: 'Пароль для шифрования бэкапа',
  import: 'Пароль от файла бэкапа',
};

export const needsRepeat = (a: PasswordAction) => a === 'enable' || a === 'export';

/** null: submit; '': do nothing (empty); a text: show it and call nothing. */
/** What a new password must be, said before it is typed (the native side checks the same). */
export function passwordMinimum(action: PasswordAction): string | null {
  if (action === 'enable') return 'Не короче 12 символов. Длинная фраза из нескольких слов подойдёт.';
  if (action === 'export') return 'Не короче 8 символов.';
  return null;
}

export function checkPasswords(action: PasswordAction, password: string, repeat: string): string | null {
  if (!password) return '';
  if (needsRepeat(action) && password !== repeat) return 'Пароли не совпадают';
  return null;
}

export interface BackupPreview {
  servers?: number;
  snippets?: number;
  workspaces?: number;
  tasks?: number;
  keysRemapped?: number;
  proxyCommands?: { serverIndex: number; serverId?: string; name?: string; command?: string }[];
  contentSha256?: string;
  path?: string;
}

export function previewSummary(p: BackupPreview): string {
  let text = `Серверов: ${p.servers ?? 0}, сниппетов: ${p.snippets ?? 0}, профилей: ${p.workspaces ?? 0}, задач: ${p.tasks ?? 0}.`;
  if ((p.keysRemapped ?? 0) > 0) text += ` Путей к ключам будет поправлено: ${p.keysRemapped}.`;
  return text;
}

export interface ImportSummary {
  servers?: number;
  snippets?: number;
  workspaces?: number;
  tasks?: number;
  keysRemapped?: number;
  proxyCommandsEnabled?: number;
  skippedSettings?: string[];
}

export function importSummary(r: ImportSummary): string {
  let text = `Импортировано серверов: ${r.servers ?? 0}, сниппетов: ${r.snippets ?? 0}, профилей: ${r.workspaces ?? 0}, задач: ${r.tasks ?? 0}`;
  if ((r.keysRemapped ?? 0) > 0) text += `; путей к ключам поправлено под эту систему: ${r.keysRemapped}`;
  if ((r.proxyCommandsEnabled ?? 0) > 0) text += `; команд-посредников разрешено: ${r.proxyCommandsEnabled}`;
  return text;
}

const SKIPPED_CAPTIONS: Record<string, string> = {
  ...POLICY_CAPTIONS,
  localShell: 'shell локального терминала',
};

/**
 * The settings of the backup that the import left out (those that start a local
 * program or send the log elsewhere, and those the policy forces here).
 */
export function skippedSettingsText(r: ImportSummary): string | null {
  const keys = Array.isArray(r.skippedSettings) ? r.skippedSettings.filter((k) => typeof k === 'string') : [];
  if (!keys.length) return null;
  return `Не перенесены настройки: ${keys.map((k) => SKIPPED_CAPTIONS[k] ?? k).join(', ')} - задайте их на этой машине сами.`;
}

export function knownHostsLine(n: number): string {
  return n > 0
    ? `Хостов: ${n}. Забыть - и при следующем подключении ключ спросят заново.`
    : 'Пока пусто: отпечаток запоминается после подтверждения при подключении.';
}

export function knownHostsImportText(answer: unknown): string {
  const n = (answer as { imported?: unknown } | null)?.imported;
  return typeof n === 'number' && n > 0 ? `Импортировано записей: ${n}` : 'Новых записей не нашлось';
}

/** The vault commands answer {ok, error}; another shape counts as its own text. */
export function vaultOutcome(answer: unknown, okText: string): { ok: boolean; text: string } {
  const a = answer as { ok?: unknown; error?: unknown } | null;
  if (a && a.ok === true) return { ok: true, text: okText };
  return { ok: false, text: a && typeof a.error === 'string' && a.error ? a.error : 'Ошибка' };
}
