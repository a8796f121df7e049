// The bridge core: numbered calls with one answer each, event listeners with
// unsubscribe, and frame channels. It knows nothing of the DOM; a transport
// carries its messages to whichever host runs the page.

import { FrameChannel, type FrameHandler } from './channel';
import type { HostKind, Transport, TransportSink } from './transport';

export type EventHandler<T = unknown> = (payload: T) => void;
export type Unsubscribe = () => void;

export const LOST_CONNECTION = 'Связь с Vornik прервана';

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

export class Bridge {
  private readonly transport: Transport;
  private nextCall = 1;
  private nextChannel = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private readonly channels = new Map<number, FrameChannel>();
  private lostReason: string | null = null;

  constructor(transport: Transport) {
    this.transport = transport;
    const sink: TransportSink = {
      reply: (id, ok, value) => this.onReply(id, ok, value),
      event: (name, payload) => this.onEvent(name, payload),
      frame: (channel, index, bytes) => this.channels.get(channel)?.push(index, bytes),
      channelClosed: (channel) => this.channels.get(channel)?.close(),
      lost: (reason) => this.onLost(reason),
    };
    transport.start(sink);
  }

  get host(): HostKind {
    return this.transport.host;
  }

  get label(): string {
    return this.transport.label;
  }

  /** Calls a named command (or a framework command "plugin:<p>|<c>") with one argument object. */
  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (this.lostReason !== null) return Promise.reject(this.lostReason);
    const id = this.nextCall++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        this.transport.send(id, cmd, args);
      } catch (e) {
        this.pending.delete(id);
        reject(e);
      }
    });
  }

  /** Sends a call whose answer nobody waits for; a failure is only logged. */
  fire(cmd: string, args: Record<string, unknown> = {}): void {
    this.invoke(cmd, args).catch((e) => console.warn(`[vornik] ${cmd}:`, e));
  }

  /**
   * Listens to an event through the framework's event plug-in. The handler sees
   * only the payload. The returned function may be called before the listen was
   * confirmed: the handler stops at once and the listen is ended as soon as the
   * host has confirmed it.
   */
  listen<T = unknown>(event: string, handler: EventHandler<T>): Unsubscribe {
    const h = handler as EventHandler;
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(h);

    let active = true;
    let eventId: number | null = null;
    const confirm = this.invoke<number>('plugin:event|listen', { event, target: { kind: 'Any' } });
    confirm.then(
      (id) => {
        eventId = typeof id === 'number' ? id : null;
        if (!active && eventId !== null) this.unlisten(event, eventId);
      },
      // Events reach every window anyway; a host that keeps no listen record
      // loses nothing, so the handler stays.
      (e) => console.warn(`[vornik] listen ${event}:`, e),
    );

    return () => {
      if (!active) return;
      active = false;
      const s = this.listeners.get(event);
      s?.delete(h);
      if (s && s.size === 0) this.listeners.delete(event);
      if (eventId !== null) this.unlisten(event, eventId);
    };
  }

  /** Sends a message to every window through the framework's event plug-in. */
  emit(event: string, payload: unknown): Promise<void> {
    return this.invoke<void>('plugin:event|emit', { event, payload });
  }

  /** Creates a frame channel whose messages go to `handler` in the order sent. */
  channel(handler: FrameHandler): FrameChannel {
    const id = this.nextChannel++;
    const ch = new FrameChannel(id, handler, (closed) => {
      if (this.channels.delete(closed)) this.transport.unwatchChannel(closed);
    });
    this.channels.set(id, ch);
    this.transport.watchChannel(id);
    return ch;
  }

  private unlisten(event: string, eventId: number): void {
    this.fire('plugin:event|unlisten', { event, eventId });
  }

  private onReply(id: number, ok: boolean, value: unknown): void {
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(value);
  }

  private onEvent(name: string, payload: unknown): void {
    const set = this.listeners.get(name);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(payload);
      } catch (e) {
        console.error(`[vornik] обработчик события ${name}:`, e);
      }
    }
  }

  private onLost(reason: string): void {
    this.lostReason = reason || LOST_CONNECTION;
    const all = [...this.pending.values()];
    this.pending.clear();
    for (const p of all) p.reject(this.lostReason);
  }
}
