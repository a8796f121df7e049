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

/** Hands each "session-data" payload to the pane of its session. */
export class OutputRouter {
  private readonly sinks = new Map<string, PaneOutput>();
  private off: (() => void) | null = null;

  constructor(
    private readonly listen: Listen,
    private readonly frames: FrameScheduler,
  ) {}

  /** Routes a session's output to `write`; the returned function flushes what was gathered and stops. */
  subscribe(sessionId: string, write: (text: string) => void): () => void {
    if (!this.off) this.off = this.listen('session-data', (p) => this.deliver(p));
    const sink = new PaneOutput(write, this.frames);
    this.sinks.get(sessionId)?.flush();
    this.sinks.set(sessionId, sink);
    return () => {
      sink.flush();
      if (this.sinks.get(sessionId) === sink) this.sinks.delete(sessionId);
    };
  }

  deliver(p: SessionData): void {
    if (!p || typeof p.id !== 'string' || typeof p.data !== 'string') return;
    this.sinks.get(p.id)?.push(p.data);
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
