// Window labels, the view a page shows, and the query of each detached
// window. Labels must match the label patterns the host grants
// ("main", "docker-logs-*", "sftp-*", "ws-*", "tab-*").

export const MAIN_LABEL = 'main';
const LABEL_PART_MAX = 96;

/** Keeps ASCII letters, digits, "_", ":" and "-", at most 96 of them. */
export function clean(text: string): string {
  return text.replace(/[^A-Za-z0-9_:-]/g, '').slice(0, LABEL_PART_MAX);
}

export const dockerLogsLabel = (sessionId: string, containerId: string) => `docker-logs-${clean(`${sessionId}-${containerId}`)}`;
export const sftpLabel = (sessionId: string) => `sftp-${clean(sessionId)}`;
export const toolLabel = (tool: string, sessionId: string) => `ws-${tool}-${clean(sessionId)}`;
export const tabLabel = (sessionId: string) => `tab-${clean(sessionId)}`;

export type ToolName = 'overview' | 'docker' | 'logs' | 'processes' | 'services' | 'tunnels' | 'desktop' | 'databases';

export const TOOL_CAPTIONS: Record<ToolName, string> = {
  overview: 'Overview',
  docker: 'Docker',
  logs: 'Logs',
  processes: 'Processes',
  services: 'Services',
  tunnels: 'Tunnels',
  desktop: 'Desktop',
  databases: 'Databases',
};

export type ViewKind = 'dockerLogs' | 'sftp' | 'workspace' | 'detachedTab' | 'main';

/** The view of a page, from its query, in the order the keys are tested. */
export function viewFromQuery(search: string): ViewKind {
  const q = new URLSearchParams(search);
  if (q.get('dockerLogs') === '1') return 'dockerLogs';
  if (q.get('sftp') === '1') return 'sftp';
  if (q.get('workspace') === '1') return 'workspace';
  if (q.get('detachedTab') === '1') return 'detachedTab';
  return 'main';
}

export interface Size {
  width: number;
  height: number;
}

export interface DetachedSpec {
  label: string;
  query: Record<string, string>;
  title: string;
  size: Size;
  minSize?: Size;
}

export function dockerLogsWindow(a: { sessionId: string; containerId: string; name: string; serverId?: string }, size: Size): DetachedSpec {
  return {
    label: dockerLogsLabel(a.sessionId, a.containerId),
    query: { dockerLogs: '1', sessionId: a.sessionId, containerId: a.containerId, name: a.name, serverId: a.serverId ?? '', title: a.name },
    title: `Логи · ${a.name}`,
    size,
  };
}

export function sftpWindow(a: { sessionId: string; serverId?: string }, size: Size): DetachedSpec {
  const query: Record<string, string> = { sftp: '1', sessionId: a.sessionId };
  if (a.serverId !== undefined) query.serverId = a.serverId;
  return { label: sftpLabel(a.sessionId), query, title: 'SFTP', size };
}

export function toolWindow(a: { tool: ToolName; sessionId: string; serverId: string; title: string }): DetachedSpec {
  return {
    label: toolLabel(a.tool, a.sessionId),
    query: { workspace: '1', tool: a.tool, sessionId: a.sessionId, serverId: a.serverId, title: a.title },
    title: `${a.title} - ${TOOL_CAPTIONS[a.tool]}`,
    size: { width: 760, height: 560 },
  };
}

export function tabWindow(a: { sessionId: string; serverId: string; title: string; workspace: string; sftpOpen: boolean; kind: string }): DetachedSpec {
  return {
    label: tabLabel(a.sessionId),
    query: {
      detachedTab: '1',
      sessionId: a.sessionId,
      serverId: a.serverId,
      title: a.title,
      workspace: a.workspace,
      sftpOpen: a.sftpOpen ? '1' : '0',
      kind: a.kind,
    },
    title: a.title,
    size: { width: 980, height: 640 },
    minSize: { width: 520, height: 360 },
  };
}

/** The current page's URL with its query replaced and without a fragment. */
export function detachedUrl(current: string, query: Record<string, string>): string {
  const u = new URL(current);
  u.search = new URLSearchParams(query).toString();
  u.hash = '';
  return u.toString();
}

export const DEFAULT_MIN_SIZE: Size = { width: 420, height: 280 };

/** Sizes of the log and file-manager windows when they are reopened. */
export const RESTORE_MIN: Size = { width: 420, height: 280 };
export const DOCKER_LOGS_DEFAULT: Size = { width: 880, height: 560 };
export const DOCKER_LOGS_MIN: Size = { width: 360, height: 240 };
export const DOCKER_LOGS_RESTORE: Size = { width: 800, height: 560 };
export const SFTP_RESTORE: Size = { width: 480, height: 720 };

/** Size of a file-manager window opened from a panel of the given width. */
export function sftpFromPanel(panelWidth: number): Size {
  return { width: Math.max(480, panelWidth), height: 720 };
}

/** Size of a container-log window opened from the docked viewer (stored size or default). */
export function dockerLogsFromViewer(stored: Partial<Size> | null): Size {
  const w = typeof stored?.width === 'number' ? stored.width : DOCKER_LOGS_DEFAULT.width;
  const h = typeof stored?.height === 'number' ? stored.height : DOCKER_LOGS_DEFAULT.height;
  return { width: Math.max(DOCKER_LOGS_MIN.width, w), height: Math.max(DOCKER_LOGS_MIN.height, h) };
}

/** Size of a remembered window when it reopens. */
export function restoredSize(kind: 'sftp' | 'dockerLogs', saved: Partial<Size> | null): Size {
  const d = kind === 'sftp' ? SFTP_RESTORE : DOCKER_LOGS_RESTORE;
  const w = typeof saved?.width === 'number' ? saved.width : d.width;
  const h = typeof saved?.height === 'number' ? saved.height : d.height;
  return { width: Math.max(RESTORE_MIN.width, w), height: Math.max(RESTORE_MIN.height, h) };
}

/** "1 окно свёрнуто", "{n} окна свёрнуто" for 2 to 4, "{n} окон свёрнуто" otherwise. */
export function minimizedCountText(n: number): string {
  if (n === 1) return '1 окно свёрнуто';
  if (n >= 2 && n <= 4) return `${n} окна свёрнуто`;
  return `${n} окон свёрнуто`;
}

export const MINIMIZED_HINT_TOOLTIP = 'Развернуть свёрнутые откреплённые окна';
export const minimizedHintText = (n: number) => `${minimizedCountText(n)} - развернуть`;

export interface AuxRecord {
  kind: 'sftp' | 'dockerLogs';
  serverId: string;
  containerId?: string;
  name?: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

/** One remembered file manager per server, and one log window per container. */
export function auxRecordKey(r: Pick<AuxRecord, 'kind' | 'serverId' | 'containerId'>): string {
  return r.kind === 'sftp' ? `sftp:${r.serverId}` : `dockerLogs:${r.serverId}:${r.containerId ?? ''}`;
}
