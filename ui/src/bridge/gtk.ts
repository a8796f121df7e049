// Transport for the GTK host (WebKitGTK). Calls go out through the script
// message handler "vornik"; the host answers by evaluating
// window.__vornikBridge.reply/event. Frame channels are long polls on the
// application scheme, each answer carrying every message queued since the last.

import { splitFrames, type Transport, type TransportSink } from './transport';

export interface GtkGlobal {
  webkit?: { messageHandlers?: { vornik?: { postMessage(message: string): void } } };
  __VORNIK__?: { host?: string; label?: string };
  __vornikBridge?: {
    reply(id: number, ok: boolean, value: unknown): void;
    event(name: string, payload: unknown): void;
  };
}

export type FetchLike = (url: string) => Promise<{ status: number; arrayBuffer(): Promise<ArrayBuffer> }>;

export const CHANNEL_URL = 'vornik://localhost/__channel/';
/** Pause after a failed poll, so a broken channel does not spin. */
const POLL_RETRY_MS = 500;
/** Consecutive failed polls after which the channel is given up. */
const POLL_MAX_FAILURES = 20;

export class GtkTransport implements Transport {
  readonly host = 'gtk' as const;
  readonly label: string;
  private readonly g: GtkGlobal;
  private readonly fetchFn: FetchLike;
  private sink: TransportSink | null = null;
  private readonly watched = new Set<number>();

  constructor(g: GtkGlobal, fetchFn: FetchLike) {
    this.g = g;
    this.fetchFn = fetchFn;
    this.label = g.__VORNIK__?.label || 'main';
  }

  start(sink: TransportSink): void {
    this.sink = sink;
    this.g.__vornikBridge = {
      reply: (id, ok, value) => sink.reply(id, ok, value),
      event: (name, payload) => sink.event(name, payload),
    };
  }

  send(id: number, cmd: string, args: Record<string, unknown>): void {
    const handler = this.g.webkit?.messageHandlers?.vornik;
    if (!handler) throw new Error('vornik message handler is missing');
    handler.postMessage(JSON.stringify({ id, cmd, args }));
  }

  watchChannel(channel: number): void {
    if (this.watched.has(channel)) return;
    this.watched.add(channel);
    void this.poll(channel);
  }

  unwatchChannel(channel: number): void {
    this.watched.delete(channel);
  }

  // One poll in flight per channel: the order of bodies is the order of messages.
  private async poll(channel: number): Promise<void> {
    let index = 0;
    let failures = 0;
    while (this.watched.has(channel)) {
      let status: number;
      let body: Uint8Array;
      try {
        const res = await this.fetchFn(`${CHANNEL_URL}${channel}`);
        status = res.status;
        body = status === 200 ? new Uint8Array(await res.arrayBuffer()) : new Uint8Array();
      } catch (e) {
        if (++failures >= POLL_MAX_FAILURES) {
          console.error(`[vornik] канал ${channel}:`, e);
          break;
        }
        await new Promise((r) => setTimeout(r, POLL_RETRY_MS));
        continue;
      }
      failures = 0;
      if (status === 204) break;
      if (status !== 200) {
        console.error(`[vornik] канал ${channel}: HTTP ${status}`);
        break;
      }
      let messages: Uint8Array[];
      try {
        messages = splitFrames(body);
      } catch (e) {
        console.error(`[vornik] канал ${channel}:`, e);
        break;
      }
      for (const m of messages) {
        if (!this.watched.has(channel)) return;
        this.sink?.frame(channel, index++, m);
      }
    }
    if (this.watched.delete(channel)) this.sink?.channelClosed(channel);
  }
}
