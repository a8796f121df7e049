import { afterEach, describe, expect, it, vi } from 'vitest';
import { decodeJpegBitmap, resetJpegDecoders } from './jpeg';

// A worker whose answers the test chooses: a bitmap, nothing (it could not decode), or a
// load failure.
function fakeWorker(answer: 'bitmap' | 'nothing' | 'load-error', posted: number[]) {
  return class {
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onerror: (() => void) | null = null;
    postMessage(m: { id: number; bytes: ArrayBuffer }) {
      posted.push(m.id);
      setTimeout(() => {
        if (answer === 'load-error') this.onerror?.();
        else this.onmessage?.({ data: { id: m.id, bitmap: answer === 'bitmap' ? { from: 'worker', close() {} } : null } });
      }, 0);
    }
    terminate() {}
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  resetJpegDecoders();
});

describe('decodeJpegBitmap', () => {
  it.each<[string, 'bitmap' | 'nothing' | 'load-error', boolean, string, number]>([
    ['the worker decodes', 'bitmap', true, 'worker', 2],
    ['the worker cannot, the page can: the page decodes from then on', 'nothing', true, 'page', 1],
    ['a worker that never loads: the page decodes', 'load-error', true, 'page', 1],
    ['bytes nobody can read fail', 'nothing', false, 'failed', 2],
  ])('%s', async (_name, answer, pageDecodes, from, postedAfterTwo) => {
    const posted: number[] = [];
    vi.stubGlobal('Worker', fakeWorker(answer, posted));
    vi.stubGlobal('createImageBitmap', async () => {
      if (!pageDecodes) throw new Error('not a JPEG');
      return { from: 'page', close() {} };
    });
    const first = await decodeJpegBitmap(new Uint8Array([1])).then((b) => (b as unknown as { from: string }).from, () => 'failed');
    expect(first).toBe(from);
    await decodeJpegBitmap(new Uint8Array([2])).catch(() => null);
    expect(posted.length).toBe(postedAfterTwo);
  });
});
