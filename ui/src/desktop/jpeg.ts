// JPEG rectangles of a remote screen, decoded off the main thread: drawing the
// resulting bitmap is a plain copy. (ImageDecoder decodes sooner but hands over a
// YUV picture whose conversion then runs on the main thread, at every draw.)
//
// A full-screen flood brings some 500 pictures a second. Wrapping each in a Blob and
// reading it back into a bitmap costs the page's main thread most of a core by
// itself, and every message, key and paint waits behind that; so a few workers do
// it, and the page only hands them the bytes and draws what comes back. Where no
// worker can start (a host whose pages may not run one), the page decodes itself.

export interface Picture {
  image: CanvasImageSource;
  close(): void;
}

interface Reply {
  id: number;
  bitmap: ImageBitmap | null;
}

interface Waiting {
  data: Uint8Array;
  resolve(b: ImageBitmap): void;
  reject(e: Error): void;
}

const kWorkers = 3;

/** Forgets the decoders, so the next picture starts them again (for tests). */
export function resetJpegDecoders(): void {
  pool = undefined;
}

function decodeHere(data: Uint8Array): Promise<ImageBitmap> {
  return createImageBitmap(new Blob([data.slice()], { type: 'image/jpeg' }));
}

class DecoderPool {
  private readonly workers: Worker[] = [];
  private readonly busy: number[] = [];
  private readonly waiting = new Map<number, { worker: number; w: Waiting }>();
  private nextId = 1;
  broken = false;

  constructor() {
    for (let i = 0; i < kWorkers; i++) {
      const worker = new Worker(new URL('./jpeg.worker.ts', import.meta.url), { type: 'module' });
      worker.onmessage = (e: MessageEvent<Reply>) => this.answered(i, e.data);
      // A worker that could not load: everything it held is decoded here, and so is
      // everything after.
      worker.onerror = () => this.fail();
      this.workers.push(worker);
      this.busy.push(0);
    }
  }

  decode(data: Uint8Array): Promise<ImageBitmap> {
    if (this.broken) return decodeHere(data);
    return new Promise((resolve, reject) => {
      let at = 0;
      for (let i = 1; i < this.workers.length; i++) if (this.busy[i] < this.busy[at]) at = i;
      const id = this.nextId++;
      this.waiting.set(id, { worker: at, w: { data, resolve, reject } });
      this.busy[at]++;
      const bytes = data.slice().buffer;
      this.workers[at].postMessage({ id, bytes }, [bytes]);
    });
  }

  private answered(worker: number, r: Reply): void {
    const entry = this.waiting.get(r.id);
    if (!entry) {
      r.bitmap?.close();
      return;
    }
    this.waiting.delete(r.id);
    this.busy[worker]--;
    if (r.bitmap) {
      entry.w.resolve(r.bitmap);
      return;
    }
    // A worker that cannot decode what the page can (a browser without decoding in
    // workers) would leave the screen blank: the page decodes from then on. Bytes the
    // page cannot read either stay a failed picture.
    decodeHere(entry.w.data).then((b) => {
      this.broken = true;
      entry.w.resolve(b);
    }, entry.w.reject);
  }

  private fail(): void {
    if (this.broken) return;
    this.broken = true;
    for (const w of this.workers) w.terminate();
    const held = [...this.waiting.values()];
    this.waiting.clear();
    for (const { w } of held) decodeHere(w.data).then(w.resolve, w.reject);
  }
}

let pool: DecoderPool | null | undefined;

function decoderPool(): DecoderPool | null {
  if (pool === undefined) {
    pool = null;
    if (typeof Worker !== 'undefined' && typeof createImageBitmap !== 'undefined') {
      try {
        pool = new DecoderPool();
      } catch {
        pool = null;
      }
    }
  }
  return pool;
}

/** The picture as a bitmap; rejects for bytes that are not a JPEG the browser can read. */
export function decodeJpegBitmap(data: Uint8Array): Promise<ImageBitmap> {
  const p = decoderPool();
  return p ? p.decode(data) : decodeHere(data);
}

/** The decoded picture, or nothing for bytes that are not a JPEG the browser can read. */
export async function decodeJpegPicture(data: Uint8Array): Promise<Picture | null> {
  try {
    const bmp = await decodeJpegBitmap(data);
    return { image: bmp, close: () => bmp.close() };
  } catch {
    return null;
  }
}
