// The seam between the bridge and a host. A transport only moves bytes: the
// bridge keeps the pending calls, the event listeners and the channels.

export interface TransportSink {
  /** The answer to call `id`: its JSON value, or the error value when `ok` is false. */
  reply(id: number, ok: boolean, value: unknown): void;
  /** An event sent to this window. */
  event(name: string, payload: unknown): void;
  /** Message number `index` (counted per channel from 0, in wire order) of a channel. */
  frame(channel: number, index: number, bytes: Uint8Array): void;
  /** The host closed the channel; no more messages follow. */
  channelClosed(channel: number): void;
  /** The host can no longer be reached; every pending call fails. */
  lost(reason: string): void;
}

export type HostKind = 'gtk' | 'devhost' | 'fake';

/**
 * Where a payload whose text came raw keeps that text's UTF-8 bytes (a non-enumerable
 * property beside the text's own key). The text itself is decoded only when a listener
 * reads it: the terminal takes the bytes, and a flood then never becomes strings, whose
 * making and collecting cost a browser's page more than the rest of the delivery.
 */
export const RAW_TEXT_KEY = 'rawText';

/** The raw UTF-8 bytes of a payload's text, where its transport kept them. */
export function rawTextOf(payload: unknown): Uint8Array | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const raw = (payload as Record<string, unknown>)[RAW_TEXT_KEY];
  return raw instanceof Uint8Array ? raw : null;
}

const utf8 = new TextDecoder();

/**
 * Puts raw text into a payload under `key`: the bytes as they are (see RAW_TEXT_KEY), the
 * text decoded on its first read and kept. The key stays an ordinary enumerable member, so
 * the payload reads, compares and serialises as one that carried the text itself.
 */
export function attachRawText(payload: Record<string, unknown>, key: string, bytes: Uint8Array): Record<string, unknown> {
  let text: string | undefined;
  Object.defineProperty(payload, key, {
    enumerable: true,
    configurable: true,
    get: () => (text ??= utf8.decode(bytes)),
    set: (v: unknown) => {
      Object.defineProperty(payload, key, { value: v, enumerable: true, configurable: true, writable: true });
    },
  });
  Object.defineProperty(payload, RAW_TEXT_KEY, { value: bytes, enumerable: false, configurable: true });
  return payload;
}

export interface Transport {
  readonly host: HostKind;
  /** Label of the window this page runs in. */
  readonly label: string;
  start(sink: TransportSink): void;
  /** Sends one call; throws when it cannot be sent at all. */
  send(id: number, cmd: string, args: Record<string, unknown>): void;
  /** Starts receiving the messages of a channel the page has just created. */
  watchChannel(channel: number): void;
  /** Stops receiving a channel (the page dropped it). */
  unwatchChannel(channel: number): void;
}

/** Reads the length-prefixed messages of one channel poll body ([u32 BE length][bytes]...). */
export function splitFrames(body: Uint8Array): Uint8Array[] {
  const out: Uint8Array[] = [];
  const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
  let at = 0;
  while (at < body.byteLength) {
    if (body.byteLength - at < 4) throw new Error(`frame header cut at byte ${at}`);
    const len = view.getUint32(at, false);
    at += 4;
    if (body.byteLength - at < len) throw new Error(`frame of ${len} bytes cut at byte ${at}`);
    out.push(body.subarray(at, at + len));
    at += len;
  }
  return out;
}
