// The interface's icons: SVG drawings bundled with the page, so they draw the same on a
// machine without emoji or symbol fonts. Views name an icon; nothing else draws one.
import {
  AppWindow, ArrowDown, ArrowLeft, ArrowLeftRight, ArrowUp, Ban, Check, ChevronDown, ChevronRight, ChevronUp, Circle, Columns2, Container,
  Copy, CornerDownRight, Download, ExternalLink, File, FilePen, Folder, FolderKanban, Gauge, House, Import, Keyboard, KeyRound,
  Link, ListChecks, Maximize, Monitor, Pause, Pencil, Play, Plug, Plus, Power, Radio, RefreshCw, RotateCcw, RotateCw, Rows2, Save,
  ScrollText, Server, Settings, Square, SquareTerminal, Star, Terminal, TriangleAlert, Undo2, Upload, Wrench, X, Cpu, Cable,
  FileText, Code, Database, ScreenShare, type LucideIcon,
} from 'lucide-react';

export const ICONS = {
  server: Plug,
  'local-terminal': Monitor,
  settings: Settings,
  key: KeyRound,
  tools: Wrench,
  add: Plus,
  tasks: ListChecks,
  'action-log': ScrollText,
  workspaces: FolderKanban,
  quit: Power,
  'server-tool': Gauge,
  editor: FilePen,
  tab: AppWindow,
  detach: ExternalLink,
  reattach: Undo2,
  refresh: RefreshCw,
  restart: RotateCw,
  reset: RotateCcw,
  stop: Square,
  start: Play,
  pause: Pause,
  close: X,
  edit: Pencil,
  favourite: Star,
  import: Import,
  collapsed: ChevronRight,
  expanded: ChevronDown,
  'sort-asc': ChevronUp,
  'sort-desc': ChevronDown,
  upload: Upload,
  download: Download,
  up: ArrowUp,
  down: ArrowDown,
  back: ArrowLeft,
  home: House,
  dual: ArrowLeftRight,
  fullscreen: Maximize,
  keyboard: Keyboard,
  folder: Folder,
  link: Link,
  file: File,
  'link-entry': CornerDownRight,
  save: Save,
  copy: Copy,
  logo: SquareTerminal,
  warning: TriangleAlert,
  done: Check,
  cancelled: Ban,
  dot: Circle,
  'split-row': Columns2,
  'split-col': Rows2,
  broadcast: Radio,
  snippets: Code,
  log: FileText,
  files: Folder,
  terminal: Terminal,
  overview: Gauge,
  docker: Container,
  logs: ScrollText,
  processes: Cpu,
  services: Server,
  tunnels: Cable,
  desktop: ScreenShare,
  databases: Database,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof ICONS;

export function Icon({ name, size = 14, className, title }: { name: IconName; size?: number; className?: string; title?: string }) {
  const Drawing = ICONS[name];
  return (
    <Drawing
      size={size}
      className={className ? `icon ${className}` : 'icon'}
      data-icon={name}
      aria-hidden={title ? undefined : true}
      aria-label={title}
      role={title ? 'img' : undefined}
      focusable="false"
    />
  );
}
