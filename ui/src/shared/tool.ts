// What every server tool of a tab or a tool window is given. The tools of several folders
// (monitor, docker, databases, desktops) take it, so it lives apart from any of them.
import type { ReactNode } from 'react';
import type { Api } from '../bridge/api';
import type { ServerRef, Tool } from '../tabs/model';

export interface ToolProps {
  api: Api;
  sessionId: string;
  server?: ServerRef;
  title: string;
  host?: string;
  settings?: Record<string, unknown>;
  /** Changes settings of this window (merged and saved as the settings store does). */
  changeSettings?: (patch: Record<string, unknown>) => void;
  setTool(tool: Tool): void;
  editServer?: (serverId: string) => void;
  head?: ReactNode;
}
