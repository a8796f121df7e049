// JPEG rectangles of a remote screen, decoded off the main thread: drawing the
// resulting bitmap is a plain copy. (ImageDecoder decodes sooner but hands over a
// YUV picture whose conversion then runs on the main thread, at every draw.)

export interface Picture {
  image: CanvasImageSource;
  close(): void;
}

/** The decoded picture, or nothing for bytes that are not a JPEG the browser can read. */
export async function decodeJpegPicture(data: Uint8Array): Promise<Picture | null> {
  try {
    const bmp = await createImageBitmap(new Blob([data.slice()], { type: 'image/jpeg' }));
    return { image: bmp, close: () => bmp.close() };
  } catch {
    return null;
  }
}
