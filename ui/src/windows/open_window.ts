// Opening a detached window: one window per label, created with the options
// every detached window shares, optionally placed, then raised with its group.

import { errorText } from '../bridge/errors';
import { DEFAULT_MIN_SIZE, detachedUrl, type DetachedSpec } from './labels';
import { WINDOW_EVENTS, moveClientTo, measure, type WindowCommands, type Invoke } from './framework';

export const REOPEN_PAUSE_MS = 80;

/** What a detach that could not open its window says. */
export const detachFailedText = (e: unknown) => `Не удалось открепить окно: ${errorText(e)}`;
export const CREATED_WAIT_MS = 4000;

export interface OpenEnv {
  invoke: Invoke;
  cmds: WindowCommands;
  /** The current page's URL. */
  pageUrl: string;
  /** Listens once for an event; returns its unsubscribe. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  sleep(ms: number): Promise<void>;
}

export interface OpenRequest extends DetachedSpec {
  /** Client-area position in physical pixels. */
  position?: { x: number; y: number };
}

export async function openDetached(env: OpenEnv, req: OpenRequest): Promise<void> {
  const labels = await env.cmds.allLabels().catch(() => [] as string[]);
  if (labels.includes(req.label)) {
    await env.cmds.close(req.label).catch(() => {});
    await env.sleep(REOPEN_PAUSE_MS);
  }

  let auxInTaskbar = false;
  try {
    const s = await env.invoke<Record<string, unknown>>('settings_get');
    auxInTaskbar = s?.auxInTaskbar === true;
  } catch {
    // Without settings the window stays out of the taskbar, as by default.
  }

  const min = req.minSize ?? DEFAULT_MIN_SIZE;
  let unlisten: () => void = () => {};
  let timer: ReturnType<typeof setTimeout> | undefined;
  const created = new Promise<void>((resolve) => {
    // A window whose created notification never comes is still a window.
    timer = setTimeout(resolve, CREATED_WAIT_MS);
    unlisten = env.listen(WINDOW_EVENTS.created, (p) => {
      if ((p as { label?: string } | null)?.label === req.label) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  try {
    await env.cmds.create({
      label: req.label,
      url: detachedUrl(env.pageUrl, req.query),
      title: req.title,
      width: Math.round(req.size.width),
      height: Math.round(req.size.height),
      minWidth: min.width,
      minHeight: min.height,
      resizable: true,
      focus: true,
      decorations: false,
      shadow: false,
      dragDropEnabled: false,
      skipTaskbar: !auxInTaskbar,
    });
    await created;
  } finally {
    clearTimeout(timer);
    unlisten();
  }

  if (req.position) {
    await env.cmds.setSize(req.label, req.size).catch(() => {});
    const m = await measure(env.cmds, req.label);
    if (m) await moveClientTo(env.cmds, m, req.position.x, req.position.y).catch(() => {});
  }
  await env.invoke('windows_raise_group', { focused: req.label }).catch(() => {});
}
