// Decodes the desktop views' JPEG rectangles away from the page's main thread (see
// jpeg.ts): bytes in, a bitmap out (handed over, not copied), nothing for bytes that
// are no JPEG. The screen's pictures carry no colour profile of their own to honour,
// so the bitmap skips the colour-space conversion.

interface Ask {
  id: number;
  bytes: ArrayBuffer;
}

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<Ask>) => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
};

scope.onmessage = (e) => {
  const { id, bytes } = e.data;
  createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }), { colorSpaceConversion: 'none' }).then(
    (bitmap) => scope.postMessage({ id, bitmap }, [bitmap]),
    () => scope.postMessage({ id, bitmap: null }),
  );
};
