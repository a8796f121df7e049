// The framework window commands the interface calls, with their argument
// shapes in one place, and the window notifications the host sends.

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/**
 * Notifications the hosts send (docs/devhost.md); payloads carry `label`. A focus
 * change is one event whose `focused` says whether the window gained or lost it.
 */
export const WINDOW_EVENTS = {
  created: 'window:created',
  moved: 'window:moved',
  resized: 'window:resized',
  focus: 'window:focus',
  closeRequested: 'window:close-requested',
  destroyed: 'window:destroyed',
} as const;

/** True for a focus notification that reports a gain (a payload without `focused` counts as one). */
export function gainedFocus(payload: unknown): boolean {
  return (payload as { focused?: unknown } | null)?.focused !== false;
}

/** Messages between the interface's windows (relayed by the host to every window). */
export const DOCK_MOVE = 'vornik-dock-move';
export const DOCK_DETACH = 'vornik-dock-detach';
export const AUX_GEO = 'vornik-aux-geo';
export const SUPPRESS_RESTORE = 'vornik-suppress-restore';
export const REATTACH_TAB = 'vornik-reattach-tab';
export const REATTACH_WORKSPACE = 'vornik-reattach-workspace';
export const REATTACH_SFTP = 'vornik-reattach-sftp';
export const OPEN_EDITOR = 'vornik-open-editor';
// An editor tab saved a remote file {sessionId, remotePath}: a file manager showing its folder lists it again.
export const REMOTE_FILE_SAVED = 'vornik-remote-file-saved';

export interface Position {
  x: number;
  y: number;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface WebviewWindowOptions {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
  resizable: boolean;
  focus: boolean;
  decorations: boolean;
  shadow: boolean;
  dragDropEnabled: boolean;
  skipTaskbar: boolean;
}

export function windowCommands(invoke: Invoke) {
  const w = <T>(cmd: string, label: string, extra: Record<string, unknown> = {}) =>
    invoke<T>(`plugin:window|${cmd}`, { label, ...extra });
  return {
    allLabels: () => invoke<string[]>('plugin:window|get_all_windows'),
    create: (options: WebviewWindowOptions) => invoke('plugin:webview|create_webview_window', { options }),
    close: (label: string) => w<void>('close', label),
    destroy: (label: string) => w<void>('destroy', label),
    minimize: (label: string) => w<void>('minimize', label),
    toggleMaximize: (label: string) => w<void>('toggle_maximize', label),
    isMaximized: (label: string) => w<boolean>('is_maximized', label),
    isMinimized: (label: string) => w<boolean>('is_minimized', label),
    innerPosition: (label: string) => w<Position>('inner_position', label),
    outerPosition: (label: string) => w<Position>('outer_position', label),
    innerSize: (label: string) => w<PhysicalSize>('inner_size', label),
    setPosition: (label: string, p: Position) =>
      w<void>('set_position', label, { value: { Physical: { x: Math.round(p.x), y: Math.round(p.y) } } }),
    setSize: (label: string, s: PhysicalSize) =>
      w<void>('set_size', label, { value: { Physical: { width: Math.round(s.width), height: Math.round(s.height) } } }),
    startDragging: (label: string) => w<void>('start_dragging', label),
    internalToggleMaximize: (label: string) => w<void>('internal_toggle_maximize', label),
  };
}

export type WindowCommands = ReturnType<typeof windowCommands>;

/** Geometry of one window: client area, and the frame's offset from it. */
export interface MeasuredWindow {
  label: string;
  x: number;
  y: number;
  w: number;
  h: number;
  /** client x minus frame x, client y minus frame y */
  frameDx: number;
  frameDy: number;
}

/** Reads a window's geometry; null when it cannot be measured (it then does not dock). */
export async function measure(cmds: WindowCommands, label: string): Promise<MeasuredWindow | null> {
  try {
    const [inner, size, outer] = await Promise.all([cmds.innerPosition(label), cmds.innerSize(label), cmds.outerPosition(label)]);
    return { label, x: inner.x, y: inner.y, w: size.width, h: size.height, frameDx: inner.x - outer.x, frameDy: inner.y - outer.y };
  } catch {
    return null;
  }
}

/** Moves a window so that its client area lands on (x, y). */
export function moveClientTo(cmds: WindowCommands, m: Pick<MeasuredWindow, 'label' | 'frameDx' | 'frameDy'>, x: number, y: number) {
  return cmds.setPosition(m.label, { x: x - m.frameDx, y: y - m.frameDy });
}
