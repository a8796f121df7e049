// The chosen server tool of a tab (or of a server-tool window), with its detach button.
import type { ToolProps } from '../shared/tool';
import { windowCommands } from '../windows/framework';
import { toolWindow, type ToolName } from '../windows/labels';
import { detachFailedText, openDetached } from '../windows/open_window';
import { DockerTool } from '../docker/DockerTool';
import { LogsTool } from './LogsTool';
import { OverviewTool } from './OverviewTool';
import { ProcessesTool } from './ProcessesTool';
import { ServicesTool } from './ServicesTool';
import { TunnelsTool } from './TunnelsTool';
import { DatabasesTool } from '../db/DatabasesTool';
import { DesktopTool } from '../desktop/DesktopTool';
import './monitor.css';
import { Icon } from '../icons/Icon';

export const MONITOR_TOOLS = ['overview', 'docker', 'logs', 'processes', 'services', 'tunnels', 'desktop', 'databases'] as const;
export type MonitorTool = (typeof MONITOR_TOOLS)[number];
export const isMonitorTool = (t: string): t is MonitorTool => (MONITOR_TOOLS as readonly string[]).includes(t);
export type { ToolProps };

export function ServerTool({ tool, detachable = true, ...p }: ToolProps & { tool: MonitorTool; detachable?: boolean }) {
  const detach = async () => {
    const spec = toolWindow({ tool: tool as ToolName, sessionId: p.sessionId, serverId: p.server?.id ?? '', title: p.title });
    try {
      await openDetached(
        { invoke: p.api.invoke, cmds: windowCommands(p.api.invoke), pageUrl: window.location.href, listen: (e, h) => p.api.listen(e, h), sleep: (ms) => new Promise((r) => setTimeout(r, ms)) },
        spec,
      );
    } catch (e) {
      // Nothing moved: the view stays here, and the user learns why.
      await p.api.dialogs.message(detachFailedText(e), { title: 'Vornik' }).catch(() => {});
      return;
    }
    // The view lives on in its window; the tab shows its terminal again.
    p.setTool('terminal');
  };
  const head = detachable ? (
    <button type="button" title="Открыть в отдельном окне" onClick={() => void detach()} data-testid="tool-detach"><Icon name="detach" /></button>
  ) : undefined;
  const props = { ...p, head };
  switch (tool) {
    case 'overview':
      return <OverviewTool {...props} />;
    case 'docker':
      return <DockerTool {...props} />;
    case 'logs':
      return <LogsTool {...props} />;
    case 'processes':
      return <ProcessesTool {...props} />;
    case 'services':
      return <ServicesTool {...props} />;
    case 'tunnels':
      return <TunnelsTool {...props} />;
    case 'databases':
      return <DatabasesTool {...props} />;
    case 'desktop':
      return <DesktopTool {...props} />;
  }
}
