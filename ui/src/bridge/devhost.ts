// Transport for the dev host: one WebSocket per window. Text messages carry
// calls, answers and events as JSON; binary messages carry frames as
// [u32 BE channel id][payload]. The socket is opened with the token in its
// URL, never on the cookie alone (the browser sends that cookie to every
// server on 127.0.0.1): the page's own ?token=, else the token the dev host
// wrote into the page's document. A connection the host ends for a reason
// (an unreadable message) reports that reason as the loss.

import { attachRawText, type Transport, type TransportSink } from './transport';

export interface SocketLike {
  binaryType: string;
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
}

export type SocketFactory = (url: string) => SocketLike;

/** Runs `fn` in a task of its own, after the tasks already queued (a test passes its own). */
export type Defer = (fn: () => void) => void;

/**
 * A message channel's task, unlike a timer's, is neither clamped nor throttled in a
 * hidden page, where a flood must still be acknowledged.
 */
export function nextTask(): Defer {
  if (typeof MessageChannel === 'undefined') return (fn) => setTimeout(fn, 0);
  const channel = new MessageChannel();
  const queue: (() => void)[] = [];
  channel.port1.onmessage = () => queue.shift()?.();
  return (fn) => {
    queue.push(fn);
    channel.port2.postMessage(null);
  };
}

export interface PageLocation {
  protocol: string;
  host: string;
  search: string;
}

const OPEN = 1;

/** Binary messages on this channel are events whose text travels raw (page channels start at 1). */
export const RAW_TEXT_CHANNEL = 0;

const decoder = new TextDecoder();

/** The window label of a dev-host page: its `window` query parameter, "main" by default. */
export function devhostLabel(search: string): string {
  return new URLSearchParams(search).get('window') || 'main';
}

export function devhostSocketUrl(loc: PageLocation, pageToken?: string | null): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  const token = new URLSearchParams(loc.search).get('token') || pageToken;
  return `${scheme}//${loc.host}/ws${token ? `?token=${encodeURIComponent(token)}` : ''}`;
}

export class DevhostTransport implements Transport {
  readonly host = 'devhost' as const;
  readonly label: string;
  private readonly url: string;
  private readonly factory: SocketFactory;
  private socket: SocketLike | null = null;
  private sink: TransportSink | null = null;
  // Calls made before the socket opened, sent right after the hello.
  private queue: string[] = [];
  private readonly counts = new Map<number, number>();
  private readonly defer: Defer;
  // Handled messages not yet acknowledged, and whether their acknowledgement is on its way.
  private unacked = 0;
  private ackQueued = false;

  constructor(loc: PageLocation, factory: SocketFactory, pageToken?: string | null, defer: Defer = nextTask()) {
    this.label = devhostLabel(loc.search);
    this.url = devhostSocketUrl(loc, pageToken);
    this.factory = factory;
    this.defer = defer;
  }

  start(sink: TransportSink): void {
    this.sink = sink;
    const ws = this.factory(this.url);
    this.socket = ws;
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      // `acks`: session output is acknowledged once handled, so the host's flow
      // control counts what waits in the socket and the page as in flight.
      // `binary`: its text comes raw in binary messages, not escaped inside JSON.
      ws.send(JSON.stringify({ type: 'hello', window: this.label, acks: true, binary: true }));
      const q = this.queue;
      this.queue = [];
      for (const m of q) ws.send(m);
    };
    ws.onmessage = (ev) => this.onMessage(ev.data);
    ws.onclose = (ev) => {
      const reason = (ev as { reason?: unknown } | null)?.reason;
      sink.lost(typeof reason === 'string' ? reason : '');
    };
    ws.onerror = () => {};
  }

  send(id: number, cmd: string, args: Record<string, unknown>): void {
    this.raw({ type: 'invoke', id, cmd, args });
  }

  /** Test hook of the dev host: queues answers for the next file or message dialogs. */
  scriptDialogs(answers: unknown[]): void {
    this.raw({ type: 'dialog-script', answers });
  }

  watchChannel(channel: number): void {
    this.counts.set(channel, 0);
  }

  unwatchChannel(channel: number): void {
    this.counts.delete(channel);
  }

  /**
   * Counts one more message of session output handled. The count goes to the host in
   * the next task: the messages that had queued up behind this one (a flood arriving
   * while the page was busy) are handled first and share one acknowledgement, as a
   * send costs the page about as much as handling a message.
   */
  private acknowledge(): void {
    this.unacked += 1;
    if (this.ackQueued) return;
    this.ackQueued = true;
    this.defer(() => {
      this.ackQueued = false;
      const n = this.unacked;
      this.unacked = 0;
      if (n && this.socket && this.socket.readyState === OPEN) this.socket.send(`{"type":"ack","n":${n}}`);
    });
  }

  /**
   * An event whose text came raw: [u32 0][u32 BE head length][head JSON][UTF-8 text],
   * the head naming the event, its payload without the text, and the text's key.
   */
  private onRawText(data: ArrayBuffer): void {
    const sink = this.sink;
    if (!sink || data.byteLength < 8) return;
    const headLength = new DataView(data).getUint32(4, false);
    if (8 + headLength > data.byteLength) return;
    let head: { event?: unknown; payload?: unknown; text?: unknown; ack?: unknown };
    try {
      head = JSON.parse(decoder.decode(new Uint8Array(data, 8, headLength)));
    } catch {
      return;
    }
    try {
      if (typeof head.event !== 'string' || typeof head.text !== 'string') return;
      const payload: Record<string, unknown> =
        head.payload && typeof head.payload === 'object' ? { ...(head.payload as Record<string, unknown>) } : {};
      sink.event(head.event, attachRawText(payload, head.text, new Uint8Array(data, 8 + headLength)));
    } finally {
      if (head.ack === true) this.acknowledge();
    }
  }

  private raw(message: unknown): void {
    const text = JSON.stringify(message);
    if (this.socket && this.socket.readyState === OPEN) this.socket.send(text);
    else this.queue.push(text);
  }

  private onMessage(data: unknown): void {
    const sink = this.sink;
    if (!sink) return;
    if (typeof data === 'string') {
      let m: { type?: string; id?: number; ok?: boolean; value?: unknown; event?: string; payload?: unknown; ack?: boolean };
      try {
        m = JSON.parse(data);
      } catch {
        return;
      }
      if (m.type === 'reply' && typeof m.id === 'number') sink.reply(m.id, m.ok === true, m.value);
      else if (m.type === 'event' && typeof m.event === 'string') {
        try {
          sink.event(m.event, m.payload);
        } finally {
          if (m.ack === true) this.acknowledge();
        }
      }
      return;
    }
    if (data instanceof ArrayBuffer && data.byteLength >= 4) {
      const channel = new DataView(data).getUint32(0, false);
      if (channel === RAW_TEXT_CHANNEL) {
        this.onRawText(data);
        return;
      }
      const index = this.counts.get(channel);
      if (index === undefined) return;
      this.counts.set(channel, index + 1);
      sink.frame(channel, index, new Uint8Array(data, 4));
    }
  }
}
