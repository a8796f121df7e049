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

// Draws the remote screen (kept whole in `off`) onto the visible canvas at the device's
// pixel ratio, scaled to fit or at its own size.
export function presentDesktop(c: HTMLCanvasElement, off: HTMLCanvasElement, fit: boolean): void {
  const ratio = window.devicePixelRatio || 1;
  const w = c.clientWidth, h = c.clientHeight;
  if (c.width !== Math.floor(w * ratio) || c.height !== Math.floor(h * ratio)) {
    c.width = Math.floor(w * ratio);
    c.height = Math.floor(h * ratio);
  }
  const ctx = c.getContext('2d');
  if (!ctx) return;
  ctx.imageSmoothingEnabled = false;
  ctx.clearRect(0, 0, c.width, c.height);
  const pl = placement(w, h, ratio, off.width, off.height, fit);
  ctx.drawImage(off, pl.offsetX, pl.offsetY, off.width * pl.scale, off.height * pl.scale);
}

interface Placed {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The pixels as they arrived, where the view takes an image over part of a message's
// buffer: a copy first cost a quarter of the page's time at 4K (a full-screen update is
// 33 MB of rectangles).
function imageOf(f: Placed & { pixels: Uint8ClampedArray }): ImageData {
  try {
    // A shared buffer is refused here and copied below.
    return new ImageData(f.pixels as Uint8ClampedArray<ArrayBuffer>, f.width, f.height);
  } catch {
    return new ImageData(new Uint8ClampedArray(f.pixels), f.width, f.height);
  }
}

// A rectangle of the remote screen onto the screen's canvas: whole, or only `parts` of
// it (remote coordinates) where later rectangles were painted first.
export function putPixels(ctx: CanvasRenderingContext2D, f: Placed & { pixels: Uint8ClampedArray }, parts?: readonly Placed[]): void {
  const img = imageOf(f);
  if (!parts) ctx.putImageData(img, f.x, f.y);
  else for (const p of parts) ctx.putImageData(img, f.x, f.y, p.x - f.x, p.y - f.y, p.width, p.height);
}

export function drawPicture(ctx: CanvasRenderingContext2D, image: CanvasImageSource, f: Placed, parts?: readonly Placed[]): void {
  if (!parts) ctx.drawImage(image, f.x, f.y);
  else for (const p of parts) ctx.drawImage(image, p.x - f.x, p.y - f.y, p.width, p.height, p.x, p.y, p.width, p.height);
}
