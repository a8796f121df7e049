// Wires this window's docking controller to the bridge: window notifications
// from the host, cross-window messages, and the framework window commands.

import type { Api } from '../bridge/api';
import { DockController } from '../windows/dock_controller';
import {
  AUX_GEO,
  DOCK_DETACH,
  DOCK_MOVE,
  SUPPRESS_RESTORE,
  WINDOW_EVENTS,
  gainedFocus,
  measure,
  moveClientTo,
  windowCommands,
  type MeasuredWindow,
} from '../windows/framework';

export interface WindowFrame {
  dock: DockController;
  cmds: ReturnType<typeof windowCommands>;
  dispose(): void;
}

export function startWindowFrame(api: Api, platform: string): WindowFrame {
  const label = api.label;
  const cmds = windowCommands(api.invoke);
  let frame: Pick<MeasuredWindow, 'label' | 'frameDx' | 'frameDy'> = { label, frameDx: 0, frameDy: 0 };
  const dock = new DockController({
    label,
    nudgeByHost: platform === 'linux',
    now: () => Date.now(),
    measureAll: async () => {
      const labels = await cmds.allLabels();
      const all = await Promise.all(labels.map((l) => measure(cmds, l)));
      const found = all.filter((m): m is MeasuredWindow => m !== null);
      const me = found.find((m) => m.label === label);
      if (me) frame = me;
      return found;
    },
    measureSelf: async () => {
      const m = await measure(cmds, label);
      if (m) frame = m;
      return m;
    },
    moveSelfTo: (x, y) => moveClientTo(cmds, frame, x, y),
    emit: (event, payload) => void api.emit(event, payload).catch(() => {}),
    invoke: (cmd, args) => api.invoke(cmd, args),
    isMinimized: () => cmds.isMinimized(label),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });

  const mine = (p: unknown) => {
    const l = (p as { label?: unknown } | null)?.label;
    return l === undefined || l === label;
  };
  const subs = [
    api.listen(WINDOW_EVENTS.moved, (p: { x?: number; y?: number } | null) => {
      if (mine(p) && typeof p?.x === 'number' && typeof p?.y === 'number') dock.moved({ x: p.x, y: p.y });
    }),
    api.listen(WINDOW_EVENTS.resized, (p: { width?: number; height?: number } | null) => {
      if (!mine(p)) return;
      dock.resized(typeof p?.width === 'number' && typeof p?.height === 'number' ? { width: p.width, height: p.height } : undefined);
    }),
    api.listen(WINDOW_EVENTS.focus, (p) => {
      if (mine(p) && gainedFocus(p)) void dock.focused();
    }),
    ...[DOCK_MOVE, DOCK_DETACH, AUX_GEO, SUPPRESS_RESTORE].map((name) => api.listen(name, (p) => dock.message(name, p))),
  ];
  dock.start();
  return {
    dock,
    cmds,
    dispose: () => {
      dock.stop();
      for (const u of subs) u();
    },
  };
}
