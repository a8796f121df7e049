// The title area is the window's drag region: a press starts the host's move
// drag, a double press toggles maximization. Buttons and fields inside it
// keep their own clicks.

export const DRAG_ATTR = 'data-vornik-drag-region';

interface PressLike {
  button: number;
  detail: number;
  target: unknown;
  preventDefault(): void;
}

interface ElementLike {
  closest(selector: string): unknown;
}

const INTERACTIVE = 'button, a, input, select, textarea, [role="button"]';

export type DragAction = 'drag' | 'toggle' | null;

export function dragAction(ev: PressLike): DragAction {
  if (ev.button !== 0) return null;
  const t = ev.target as ElementLike | null;
  if (!t || typeof t.closest !== 'function') return null;
  if (!t.closest(`[${DRAG_ATTR}]`) || t.closest(INTERACTIVE)) return null;
  return ev.detail === 2 ? 'toggle' : 'drag';
}

export function installDragRegion(
  target: { addEventListener(type: string, l: (ev: PressLike) => void): void },
  label: string,
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
): void {
  target.addEventListener('mousedown', (ev) => {
    const a = dragAction(ev);
    if (!a) return;
    ev.preventDefault();
    const cmd = a === 'toggle' ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd, { label }).catch(() => {});
  });
}
