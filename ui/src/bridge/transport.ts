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
