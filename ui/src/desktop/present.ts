// How the remote screen sits in the view: scaled to fit (or one to one) and centred.

export interface Placement {
  scale: number;
  offsetX: number;
  offsetY: number;
}

/** Sizes in device pixels of the visible canvas; the remote size in remote pixels. */
export function placement(viewW: number, viewH: number, ratio: number, remoteW: number, remoteH: number, fit: boolean): Placement {
  const cw = viewW * ratio, ch = viewH * ratio;
  const scale = fit && remoteW > 0 && remoteH > 0 ? Math.min(cw / remoteW, ch / remoteH) : ratio;
  return { scale, offsetX: (cw - remoteW * scale) / 2, offsetY: (ch - remoteH * scale) / 2 };
}

/** A pointer position in CSS pixels of the view as a remote pixel, or nothing outside the screen. */
export function toRemote(p: Placement, ratio: number, cssX: number, cssY: number, remoteW: number, remoteH: number): { x: number; y: number } | null {
  const x = Math.floor((cssX * ratio - p.offsetX) / p.scale);
  const y = Math.floor((cssY * ratio - p.offsetY) / p.scale);
  if (x < 0 || y < 0 || x >= remoteW || y >= remoteH) return null;
  return { x, y };
}
