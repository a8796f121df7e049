// Terminal output: one "session-data" listener serves every pane. Each pane
// gathers its text and hands it to the terminal at most once per animation frame,
// in one large write, so a burst of small events costs one terminal write and a
// flood one parse and one draw every few frames; a keystroke's echo goes at once.
// Text that came raw (the dev host's binary messages) stays UTF-8 bytes all the way
// into the terminal, which decodes bytes itself: in a browser a flood made into
// strings message by message cost the page more than parsing and drawing it.

import { rawTextOf } from '../bridge/transport';
import { unkeptLength, type FloodKeep } from './jump';

/** A piece of output: text, or its UTF-8 bytes. */
export type Chunk = string | Uint8Array;

const utf8 = new TextEncoder();

/**
 * The pieces as one, in order: a string where all are strings, else the bytes of all,
 * in `into` where they fit there (a view of it is returned).
 */
export function joinChunks(parts: readonly Chunk[], into?: Uint8Array): Chunk {
  if (parts.length === 1) return parts[0]!;
  if (parts.every((p) => typeof p === 'string')) return (parts as string[]).join('');
  const bytes = parts.map((p) => (typeof p === 'string' ? utf8.encode(p) : p));
  let n = 0;
  for (const b of bytes) n += b.byteLength;
  const out = into && into.byteLength >= n ? into.subarray(0, n) : new Uint8Array(n);
  let at = 0;
  for (const b of bytes) {
    out.set(b, at);
    at += b.byteLength;
  }
  return out;
}

const chunkSize = (c: Chunk): number => (typeof c === 'string' ? c.length : c.byteLength);

export interface FrameScheduler {
  request(fn: () => void): number;
  cancel(handle: number): void;
}

/**
 * Gathered output this large is written without waiting for the next frame: frames
 * may not come at all while the page is hidden, and the backlog must not grow on.
 */
export const FLUSH_AT_CHARS = 4 * 1024 * 1024;

/**
 * The most one write hands the terminal: a frame's worth of a flood. The terminal
 * parses a write in one go, so this bounds the frame that parses it (a few tens of
 * milliseconds), and the renderer then draws the frame's changes once.
 */
export const MAX_WRITE_CHARS = 1024 * 1024;

/** Output this small, arriving when nothing is gathered or being written, goes to the terminal at once. */
export const WRITE_AT_ONCE_CHARS = 4096;

/** A write this large means a flood is under way (a frame's worth of a fast stream). */
export const FLOOD_WRITE_CHARS = 65536;

/**
 * While a flood is under way the next write waits this many frames (at 60 Hz a
 * write and a drawing every 100 ms; a backlog past FLUSH_AT_CHARS goes on at once).
 * Each frame the terminal draws costs the page about as much as parsing a frame's
 * worth of a flood, all rows having changed, and the flood scrolls past faster than
 * anyone reads it: fewer, larger writes leave the page's time to the parser (every
 * third frame left a 40 MiB print a fifth slower). Every byte still goes, in order,
 * within these frames.
 */
export const FLOOD_FRAMES = 6;

/**
 * Writes to the terminal, given a callback the terminal calls once it has
 * parsed the text. The next batch waits for that callback, so a flood of
 * output piles up here (joined into one write) instead of in the terminal's
 * own queue, which drops data past its limit and would freeze the page.
 */
export type PacedWrite = (text: Chunk, parsed: () => void) => void;

// Bytes for the joined pieces of a write are taken from one buffer a pane keeps: a new
// mebibyte for every write cost the page more (its pages come fresh from the system each
// time) than the terminal's parsing of it. The text of a paced write is therefore the
// writer's to read only until it calls `parsed`; one that keeps it longer copies it.

/**
 * Sizes below count characters of text and bytes of raw text alike: for the limits
 * they set (a frame's worth of parsing, the backlog held) the two are near enough.
 */
export class PaneOutput {
  private parts: Chunk[] = [];
  private size = 0;
  private scratch: Uint8Array | null = null;
  private frame: number | null = null;
  private inFlight = false;
  // The last write was a flood's; and the frames waited since it.
  private flooding = false;
  private waited = 0;

  constructor(
    private readonly write: PacedWrite,
    private readonly frames: FrameScheduler,
    // What the terminal keeps of a flood, asked for as a backlog is written (jump.ts).
    private readonly keep: () => FloodKeep | null = () => null,
  ) {}

  push(text: Chunk): void {
    const n = chunkSize(text);
    if (!n) return;
    // A keystroke's echo arriving while nothing waits is written at once: waiting for
    // the next frame would add a frame to every character typed, as the terminal
    // itself then waits a frame to draw. What comes while it is being parsed gathers.
    // The frame asked for right after keeps a burst to one write per frame from then on.
    if (!this.parts.length && this.frame === null && !this.inFlight && n <= WRITE_AT_ONCE_CHARS) {
      this.parts.push(text);
      this.size = n;
      this.flush();
      this.frame = this.frames.request(this.onFrame);
      return;
    }
    this.parts.push(text);
    this.size += n;
    if (this.size >= FLUSH_AT_CHARS && !this.inFlight) {
      this.flush();
      return;
    }
    this.schedule();
  }

  private schedule(): void {
    if (this.frame === null && !this.inFlight) this.frame = this.frames.request(this.onFrame);
  }

  private readonly onFrame = (): void => {
    this.frame = null;
    if (this.flooding && ++this.waited < FLOOD_FRAMES) {
      this.frame = this.frames.request(this.onFrame);
      return;
    }
    this.flush();
  };

  /** Writes what was gathered now, unless the previous write is still being parsed. */
  flush(): void {
    if (this.frame !== null) {
      this.frames.cancel(this.frame);
      this.frame = null;
    }
    if (!this.parts.length || this.inFlight) return;
    if (this.size > MAX_WRITE_CHARS) this.leaveOutUnkept();
    const text = this.take(MAX_WRITE_CHARS);
    this.flooding = chunkSize(text) >= FLOOD_WRITE_CHARS;
    this.waited = 0;
    this.inFlight = true;
    let called = false;
    this.write(text, () => {
      if (called) return;
      called = true;
      this.inFlight = false;
      // The rest waits for the next frame: one write, one parse and one draw a frame.
      if (this.size >= FLUSH_AT_CHARS) this.flush();
      else if (this.parts.length) this.schedule();
    });
  }

  /** A backlog's lines that the terminal could not keep anyway go as a screenful of line ends (jump.ts). */
  private leaveOutUnkept(): void {
    const keep = this.keep();
    if (!keep) return;
    const cut = unkeptLength(this.parts, keep);
    if (!cut) return;
    let left = cut;
    while (left > 0) {
      const head = this.parts[0]!;
      const n = chunkSize(head);
      if (n <= left) {
        this.parts.shift();
        left -= n;
      } else {
        this.parts[0] = typeof head === 'string' ? head.slice(left) : head.subarray(left);
        left = 0;
      }
    }
    const ends = '\r\n'.repeat(keep.rows);
    this.parts.unshift(typeof this.parts[0] === 'string' ? ends : utf8.encode(ends));
    this.size += ends.length - cut;
  }

  /**
   * Removes up to `limit` characters (or bytes) from the front of the gathered output.
   * A cut may split a character: the terminal's decoders keep its first part for the
   * next write.
   */
  private take(limit: number): Chunk {
    this.scratch ??= new Uint8Array(MAX_WRITE_CHARS);
    if (this.size <= limit) {
      const all = joinChunks(this.parts, this.scratch);
      this.parts = [];
      this.size = 0;
      return all;
    }
    const out: Chunk[] = [];
    let n = 0;
    while (n < limit) {
      const head = this.parts[0]!;
      const size = chunkSize(head);
      if (n + size <= limit) {
        out.push(head);
        n += size;
        this.parts.shift();
      } else {
        const cut = limit - n;
        out.push(typeof head === 'string' ? head.slice(0, cut) : head.subarray(0, cut));
        this.parts[0] = typeof head === 'string' ? head.slice(cut) : head.subarray(cut);
        n = limit;
      }
    }
    this.size -= n;
    return joinChunks(out, this.scratch);
  }

  /** Hands over everything still gathered, paced or not (the pane is going away). */
  drain(): void {
    if (this.frame !== null) {
      this.frames.cancel(this.frame);
      this.frame = null;
    }
    if (!this.parts.length) return;
    const text = joinChunks(this.parts);
    this.parts = [];
    this.size = 0;
    this.write(text, () => {});
  }
}

export interface SessionData {
  id: string;
  data: string;
}

/** A payload's output: its raw bytes where the transport kept them (its text is then never made), else its text. */
function outputOf(p: SessionData): Chunk | null {
  const raw = rawTextOf(p);
  if (raw) return raw;
  return typeof p.data === 'string' ? p.data : null;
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
  private readonly orphans = new Map<string, { parts: Chunk[]; size: number }>();

  constructor(
    private readonly listen: Listen,
    private readonly frames: FrameScheduler,
  ) {}

  /** Routes a session's output to `write`; the returned function flushes what was gathered and stops. */
  subscribe(sessionId: string, write: PacedWrite, keep?: () => FloodKeep | null): () => void {
    this.ensureListening();
    const sink = new PaneOutput(write, this.frames, keep);
    this.sinks.get(sessionId)?.drain();
    this.sinks.set(sessionId, sink);
    const early = this.orphans.get(sessionId);
    if (early) {
      this.orphans.delete(sessionId);
      sink.push(joinChunks(early.parts));
    }
    return () => {
      sink.drain();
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
    if (!p || typeof p.id !== 'string') return;
    const data = outputOf(p);
    if (data === null) return;
    const sink = this.sinks.get(p.id);
    if (sink) {
      sink.push(data);
      return;
    }
    if (this.opening === 0) return;
    const o = this.orphans.get(p.id) ?? { parts: [], size: 0 };
    o.parts.push(data);
    o.size += chunkSize(data);
    // Keep the newest text when a session prints a lot before anyone claims it.
    while (o.size > ORPHAN_LIMIT_CHARS && o.parts.length > 1) o.size -= chunkSize(o.parts.shift()!);
    this.orphans.set(p.id, o);
  }

  private ensureListening(): void {
    if (!this.off) this.off = this.listen('session-data', (p) => this.deliver(p));
  }

  dispose(): void {
    this.off?.();
    this.off = null;
    for (const s of this.sinks.values()) s.drain();
    this.sinks.clear();
  }
}

/**
 * Output held while a re-attaching pane waits for its replay: the replay is
 * written first, then what arrived meanwhile.
 */
export class ReplayGate {
  private held: Chunk[] | null = [];

  constructor(private readonly write: PacedWrite) {}

  /** True until the replay is written. */
  get holding(): boolean {
    return this.held !== null;
  }

  data(text: Chunk, parsed: () => void): void {
    if (this.held) {
      // Kept past `parsed`: a copy (see PacedWrite).
      this.held.push(typeof text === 'string' ? text : text.slice());
      parsed();
    } else this.write(text, parsed);
  }

  replayed(text: string): void {
    const held = this.held ?? [];
    this.held = null;
    const all = joinChunks([text, ...held]);
    if (chunkSize(all)) this.write(all, () => {});
  }
}
