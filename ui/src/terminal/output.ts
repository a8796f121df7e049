// Terminal output: one "session-data" listener serves every pane. Each pane
// gathers its text and writes it once per animation frame, so a burst of
// small events costs one terminal write; a large backlog is written at once
// rather than growing without bound.

export interface FrameScheduler {
  request(fn: () => void): number;
  cancel(handle: number): void;
}

/** Gathered output this large is written without waiting for the next frame. */
export const FLUSH_AT_CHARS = 65536;

export class PaneOutput {
  private parts: string[] = [];
  private size = 0;
  private frame: number | null = null;

  constructor(
    private readonly write: (text: string) => void,
    private readonly frames: FrameScheduler,
  ) {}

  push(text: string): void {
    if (!text) return;
    this.parts.push(text);
    this.size += text.length;
    if (this.size >= FLUSH_AT_CHARS) {
      this.flush();
      return;
    }
    if (this.frame === null) this.frame = this.frames.request(() => {
      this.frame = null;
      this.flush();
    });
  }

  flush(): void {
    if (this.frame !== null) {
      this.frames.cancel(this.frame);
      this.frame = null;
    }
    if (!this.parts.length) return;
    const text = this.parts.length === 1 ? this.parts[0]! : this.parts.join('');
    this.parts = [];
    this.size = 0;
    this.write(text);
  }
}

export interface SessionData {
  id: string;
  data: string;
}

type Listen = (event: string, handler: (payload: SessionData) => void) => () => void;

/** Text kept for one not-yet-known session while an open is in flight. */
export const ORPHAN_LIMIT_CHARS = 262144;

/**
 * Hands each "session-data" payload to the pane of its session. A session
 * prints (its banner, the first prompt) before its open command has answered
 * with the id; while any open is in flight such output is kept, and the pane
 * that then subscribes to the id gets it first, in order.
 */
export class OutputRouter {
  private readonly sinks = new Map<string, PaneOutput>();
  private off: (() => void) | null = null;
  private opening = 0;
  private readonly orphans = new Map<string, { parts: string[]; size: number }>();

  constructor(
    private readonly listen: Listen,
    private readonly frames: FrameScheduler,
  ) {}

  /** Routes a session's output to `write`; the returned function flushes what was gathered and stops. */
  subscribe(sessionId: string, write: (text: string) => void): () => void {
    this.ensureListening();
    const sink = new PaneOutput(write, this.frames);
    this.sinks.get(sessionId)?.flush();
    this.sinks.set(sessionId, sink);
    const early = this.orphans.get(sessionId);
    if (early) {
      this.orphans.delete(sessionId);
      sink.push(early.parts.join(''));
    }
    return () => {
      sink.flush();
      if (this.sinks.get(sessionId) === sink) this.sinks.delete(sessionId);
    };
  }

  /** Marks an open in flight; the returned function ends it. */
  expectOpen(): () => void {
    this.ensureListening();
    this.opening += 1;
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.opening -= 1;
      if (this.opening === 0) this.orphans.clear();
    };
  }

  deliver(p: SessionData): void {
    if (!p || typeof p.id !== 'string' || typeof p.data !== 'string') return;
    const sink = this.sinks.get(p.id);
    if (sink) {
      sink.push(p.data);
      return;
    }
    if (this.opening === 0) return;
    const o = this.orphans.get(p.id) ?? { parts: [], size: 0 };
    o.parts.push(p.data);
    o.size += p.data.length;
    // Keep the newest text when a session prints a lot before anyone claims it.
    while (o.size > ORPHAN_LIMIT_CHARS && o.parts.length > 1) o.size -= o.parts.shift()!.length;
    this.orphans.set(p.id, o);
  }

  private ensureListening(): void {
    if (!this.off) this.off = this.listen('session-data', (p) => this.deliver(p));
  }

  dispose(): void {
    this.off?.();
    this.off = null;
    for (const s of this.sinks.values()) s.flush();
    this.sinks.clear();
  }
}

/**
 * Output held while a re-attaching pane waits for its replay: the replay is
 * written first, then what arrived meanwhile.
 */
export class ReplayGate {
  private held: string[] | null = [];

  constructor(private readonly write: (text: string) => void) {}

  data(text: string): void {
    if (this.held) this.held.push(text);
    else this.write(text);
  }

  replayed(text: string): void {
    const held = this.held ?? [];
    this.held = null;
    if (text) this.write(text);
    for (const t of held) this.write(t);
  }
}
