// Jump scrolling of a flood: when a pane is behind by more plain lines than its
// terminal keeps (its scrollback and its screen), the lines before those could only
// scroll in and out of the scrollback unseen, and parsing them was most of what a
// flood cost the page. They are left out and a screenful of line ends put in their
// place, which leaves the terminal exactly as writing them would have: the lines after
// them push every older row out, they start on a fresh bottom row in column 0, and
// plain text changes nothing else (no attribute, mode, character set or title).
//
// "Plain" is strict: printable ASCII, tab, CR and LF, from the first character of what
// the terminal will parse next, and only while its parser is in its ground state (not
// inside an escape sequence, an OSC string or a DCS payload, where the same bytes mean
// something else). Anything else ends the plain run, and nothing after it is left out.

import type { Terminal } from '@xterm/xterm';
import type { Chunk } from './output';

/** What a terminal keeps of a flood of plain lines: `lines` rows in all, `rows` on screen. */
export interface FloodKeep {
  lines: number;
  rows: number;
}

const CR = 13;
const LF = 10;

const plain = (c: number): boolean => (c >= 0x20 && c < 0x7f) || c === LF || c === CR || c === 9;
const UNPLAIN = /[^\x20-\x7e\t\r\n]/g;

/** Where a scan of plain text stands: CR LF ends seen (the latest few kept), the last character. */
class Scan {
  count = 0;
  prev = 0;
  plain = true;
  constructor(readonly ring: Float64Array) {}

  char(c: number, at: number): boolean {
    if (!plain(c)) return (this.plain = false);
    if (c === LF && this.prev === CR) this.ring[this.count++ % this.ring.length] = at + 1;
    this.prev = c;
    return true;
  }

  // Text goes through the engine's own searches: a character at a time in script was
  // the slower part of a flood's turn in a view whose engine compiles such loops less well.
  text(p: string, base: number): boolean {
    UNPLAIN.lastIndex = 0;
    const stop = UNPLAIN.exec(p);
    const end = stop ? stop.index : p.length;
    if (end > 0) {
      if (this.prev === CR && p.charCodeAt(0) === LF) this.ring[this.count++ % this.ring.length] = base + 1;
      for (let i = p.indexOf('\r\n'); i !== -1 && i + 1 < end; i = p.indexOf('\r\n', i + 2)) this.ring[this.count++ % this.ring.length] = base + i + 2;
      this.prev = p.charCodeAt(end - 1);
    }
    if (stop) this.plain = false;
    return !stop;
  }

  // Bytes go four at a time where no byte of the four is below 0x20, 0x7f or above:
  // most of a line's; only those words are looked at byte by byte.
  bytes(p: Uint8Array, base: number): boolean {
    let i = 0;
    const head = Math.min(p.length, (4 - (p.byteOffset % 4)) % 4);
    for (; i < head; i++) if (!this.char(p[i]!, base + i)) return false;
    const words = new Uint32Array(p.buffer, p.byteOffset + i, (p.length - i) >>> 2);
    for (let w = 0; w < words.length; w++) {
      const x = words[w]!;
      // A byte below 0x20, or with its top bit set, or 0x7f (which plus one sets it).
      if (((x - 0x20202020) | x | (x + 0x01010101)) & 0x80808080) {
        const at = i + w * 4;
        for (let k = 0; k < 4; k++) if (!this.char(p[at + k]!, base + at + k)) return false;
      } else {
        this.prev = x >>> 24;
      }
    }
    for (i += words.length * 4; i < p.length; i++) if (!this.char(p[i]!, base + i)) return false;
    return true;
  }
}

/**
 * How many characters (or bytes) at the front of `parts` may be left out, replaced by
 * `keep.rows` CR LF pairs: 0 unless the plain run from the front holds a screenful of
 * CR LF line ends and then `keep.lines + 1` more. The cut is made right after a CR LF.
 */
export function unkeptLength(parts: readonly Chunk[], keep: FloodKeep): number {
  const tail = keep.lines + 1; // CR LFs the kept part holds
  // The positions after the latest tail + 1 CR LFs: the oldest is the cut.
  const scan = new Scan(new Float64Array(tail + 1));
  let at = 0;
  for (const p of parts) {
    if (!(typeof p === 'string' ? scan.text(p, at) : scan.bytes(p, at))) break;
    at += p.length;
  }
  // What is left out must hold a screenful of line ends itself, so that it too would
  // have left the cursor on a fresh bottom row.
  if (scan.count < tail + keep.rows) return 0;
  return scan.ring[(scan.count - tail - 1) % scan.ring.length]!;
}

interface TerminalInternals {
  _core?: {
    _writeBuffer?: { _pendingData?: number };
    _inputHandler?: { _parser?: { currentState?: number; _parseStack?: { state?: number } } };
    _bufferService?: { buffer?: { scrollTop?: number; scrollBottom?: number } };
  };
}

/**
 * What `term` keeps of a flood of plain lines, or null when leaving some out could
 * differ from writing them: output it has not parsed yet (beyond `finishing` characters
 * of the write whose end it is reporting), a parser inside a sequence, the other screen
 * (which has no scrollback), or scroll margins (lines scroll within them, not away).
 * Null too where the terminal's insides are not as this expects.
 */
export function floodKeepOf(term: Terminal, finishing = 0): FloodKeep | null {
  const core = (term as unknown as TerminalInternals)._core;
  const pending = core?._writeBuffer?._pendingData;
  const parser = core?._inputHandler?._parser;
  const buffer = core?._bufferService?.buffer;
  if (typeof pending !== 'number' || pending - finishing !== 0) return null;
  if (parser?.currentState !== 0 || parser._parseStack?.state !== 0) return null;
  if (term.buffer.active.type !== 'normal') return null;
  if (buffer?.scrollTop !== 0 || buffer.scrollBottom !== term.rows - 1) return null;
  const scrollback = term.options.scrollback ?? 1000;
  return { lines: scrollback + term.rows, rows: term.rows };
}
