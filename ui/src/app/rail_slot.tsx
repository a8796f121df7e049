// The left column of the main window belongs to the server list. The work
// area hands it what it needs through these props; the server list view
// replaces the placeholder below (set `ServerRail` to it in one place).

import type { ComponentType } from 'react';
import type { PaneStatus } from '../tabs/tree';
import type { ServerRef } from '../tabs/model';

export interface ServerRailProps {
  servers: ServerRef[];
  /** Reads the server list again (after an edit or import). */
  reloadServers(): void;
  openServer(server: ServerRef): void;
  openLocal(): void;
  /** The best state of the server's SSH panes, for its dot. */
  serverState(serverId: string): PaneStatus | undefined;
  collapsed: boolean;
  setCollapsed(collapsed: boolean): void;
  width: number;
}

/** A bare list until the server list view lands: one button per saved server. */
export function PlaceholderRail({ servers, openServer, serverState, collapsed, setCollapsed }: ServerRailProps) {
  if (collapsed) return <aside className="slot-rail slot-rail-collapsed" data-testid="server-rail" onClick={() => setCollapsed(false)} />;
  return (
    <aside className="slot-rail" data-testid="server-rail">
      {servers.map((s) => (
        <button
          key={s.id}
          type="button"
          className="slot-rail-server"
          data-testid={`rail-server-${s.id}`}
          data-state={serverState(s.id) ?? ''}
          onClick={() => openServer(s)}
        >
          <span className="rail-dot" style={{ background: typeof s.color === 'string' ? s.color : '#7aa2f7' }} />
          {s.name || s.host}
        </button>
      ))}
    </aside>
  );
}

export const ServerRail: ComponentType<ServerRailProps> = PlaceholderRail;

/** Views the other areas provide and the work area opens (palette, settings, server form). */
export interface WorkspaceSlots {
  openCommandPalette?(): void;
  openSettings?(): void;
  editServer?(serverId: string): void;
}
