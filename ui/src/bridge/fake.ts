// An in-memory transport for tests: records every call and lets the test
// answer, emit events and push frames by hand.

import type { Transport, TransportSink } from './transport';

export interface SentCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeTransport implements Transport {
  readonly host = 'fake' as const;
  readonly label: string;
  sink!: TransportSink;
  readonly sent: SentCall[] = [];
  readonly watched = new Set<number>();
  /** Answers given at once, by command name. */
  readonly auto = new Map<string, (args: Record<string, unknown>) => { ok: boolean; value: unknown }>();

  constructor(label = 'main') {
    this.label = label;
  }

  start(sink: TransportSink): void {
    this.sink = sink;
  }

  send(id: number, cmd: string, args: Record<string, unknown>): void {
    // Round-trip through JSON as a real host would see it (channels become text).
    const wire = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    this.sent.push({ id, cmd, args: wire });
    const a = this.auto.get(cmd);
    if (a) {
      const r = a(wire);
      queueMicrotask(() => this.sink.reply(id, r.ok, r.value));
    }
  }

  watchChannel(channel: number): void {
    this.watched.add(channel);
  }

  unwatchChannel(channel: number): void {
    this.watched.delete(channel);
  }

  /** Calls other than the event plug-in's bookkeeping. */
  commands(): SentCall[] {
    return this.sent.filter((c) => !c.cmd.startsWith('plugin:event|listen') && !c.cmd.startsWith('plugin:event|unlisten'));
  }

  last(cmd: string): SentCall | undefined {
    return [...this.sent].reverse().find((c) => c.cmd === cmd);
  }

  reply(cmd: string, ok: boolean, value: unknown): void {
    const c = this.last(cmd);
    if (!c) throw new Error(`no call of ${cmd}`);
    this.sink.reply(c.id, ok, value);
  }
}
