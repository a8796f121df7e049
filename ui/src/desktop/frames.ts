// Frame messages of a remote desktop: 9 big-endian header bytes (kind, x, y, width,
// height), then the payload. Decoding is plain data work; painting is the view's.

export type Frame =
  | { kind: 'resize'; width: number; height: number }
  | { kind: 'raw'; x: number; y: number; width: number; height: number; pixels: Uint8ClampedArray }
  | { kind: 'jpeg'; x: number; y: number; width: number; height: number; data: Uint8Array }
  | { kind: 'copy'; x: number; y: number; width: number; height: number; srcX: number; srcY: number }
  | { kind: 'cursor'; x: number; y: number; width: number; height: number; pixels: Uint8ClampedArray }
  | { kind: 'bell' }
  | { kind: 'text'; text: string }
  | { kind: 'closed'; reason: string; needsPassword: boolean; blacklisted: boolean }
  // The RDP server's certificate key is not the one kept for it; nothing of the login was sent.
  | { kind: 'serverKey'; host: string; fingerprint: string; previous: string };

/** The channel's message as bytes: a buffer, a typed-array view (its own bytes only) or a list. */
export function frameBytes(m: unknown): Uint8Array | null {
  if (m instanceof Uint8Array) return m;
  if (m instanceof ArrayBuffer) return new Uint8Array(m);
  if (ArrayBuffer.isView(m)) return new Uint8Array(m.buffer, m.byteOffset, m.byteLength);
  if (Array.isArray(m)) return Uint8Array.from(m as number[]);
  return null;
}

const utf8 = new TextDecoder();

/** Nothing for a message too short, of an unknown kind, or with too few pixels. */
export function decodeFrame(m: unknown): Frame | null {
  const b = frameBytes(m);
  if (!b || b.length < 9) return null;
  const u16 = (i: number) => (b[i] << 8) | b[i + 1];
  const x = u16(1), y = u16(3), width = u16(5), height = u16(7);
  const payload = b.subarray(9);
  switch (b[0]) {
    case 1:
      return { kind: 'resize', width, height };
    case 2:
    case 5: {
      const need = width * height * 4;
      if (payload.length < need) return null;
      const pixels = new Uint8ClampedArray(payload.buffer, payload.byteOffset, need);
      return b[0] === 2 ? { kind: 'raw', x, y, width, height, pixels } : { kind: 'cursor', x, y, width, height, pixels };
    }
    case 3:
      return { kind: 'jpeg', x, y, width, height, data: payload };
    case 4:
      if (b.length < 13) return null;
      return { kind: 'copy', x, y, width, height, srcX: u16(9), srcY: u16(11) };
    case 6:
      return { kind: 'bell' };
    case 7:
      return { kind: 'text', text: utf8.decode(payload) };
    case 9:
      return { kind: 'closed', reason: utf8.decode(payload), needsPassword: x === 1, blacklisted: y === 1 };
    case 10: {
      let o: unknown;
      try {
        o = JSON.parse(utf8.decode(payload));
      } catch {
        return null;
      }
      const r = o as Record<string, unknown> | null;
      if (!r || typeof r.host !== 'string' || typeof r.fingerprint !== 'string' || typeof r.previous !== 'string') return null;
      return { kind: 'serverKey', host: r.host, fingerprint: r.fingerprint, previous: r.previous };
    }
    default:
      return null;
  }
}
