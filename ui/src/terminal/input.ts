// Input on its way from the panes to their sessions. Each session gets one call at a
// time, in the order the input came, so a piece the native side refuses can be sent
// again without anything overtaking it. A long paste goes in pieces: a local, serial
// or TCP session takes input only as fast as its device does and refuses a piece its
// queue has no room for, which is then offered again as the device catches up. A
// session whose device takes nothing for a long time gets the refusal shown with what
// was not sent; input is never cut without a word.

/** The longest piece of one call, in UTF-16 units. */
export const INPUT_PIECE = 16 * 1024;
/** How long a refused piece is offered again before the rest is given up. */
export const INPUT_PATIENCE_MS = 30_000;
const FIRST_RETRY_MS = 10;
const LAST_RETRY_MS = 250;

export interface InputTransport {
  send(id: string, data: string): Promise<unknown>;
  /** The rest of the input for `id` was given up: `unsent` UTF-16 units after `reason`. */
  gaveUp(id: string, reason: unknown, unsent: number): void;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

/** `data` cut into pieces of at most `size` units, never inside a surrogate pair or a CR LF. */
export function inputPieces(data: string, size: number = INPUT_PIECE): string[] {
  if (data.length <= size) return data ? [data] : [];
  const out: string[] = [];
  let at = 0;
  while (at < data.length) {
    let end = Math.min(at + size, data.length);
    if (end < data.length) {
      const before = data.charCodeAt(end - 1);
      // A character outside the basic plane stays whole, and a telnet session maps a CR
      // that ends a call on its own, so CR LF stays in one call.
      if (before >= 0xd800 && before <= 0xdbff) end -= 1;
      else if (before === 0x0d && data.charCodeAt(end) === 0x0a) end -= 1;
      if (end === at) end = at + 2;
    }
    out.push(data.slice(at, end));
    at = end;
  }
  return out;
}

interface Lane {
  pieces: string[];
  busy: boolean;
}

export class SessionInput {
  private readonly lanes = new Map<string, Lane>();
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;

  constructor(private readonly t: InputTransport) {
    this.now = t.now ?? (() => Date.now());
    this.sleep = t.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
  }

  write(id: string, data: string): void {
    const pieces = inputPieces(data);
    if (pieces.length === 0) return;
    let lane = this.lanes.get(id);
    if (!lane) {
      lane = { pieces: [], busy: false };
      this.lanes.set(id, lane);
    }
    lane.pieces.push(...pieces);
    if (!lane.busy) void this.pump(id, lane);
  }

  /** Input still waiting to be sent for `id`, in UTF-16 units (tests). */
  waiting(id: string): number {
    return (this.lanes.get(id)?.pieces ?? []).reduce((n, p) => n + p.length, 0);
  }

  private async pump(id: string, lane: Lane): Promise<void> {
    lane.busy = true;
    let refusedSince: number | null = null;
    let delay = FIRST_RETRY_MS;
    while (lane.pieces.length > 0) {
      try {
        await this.t.send(id, lane.pieces[0]);
        lane.pieces.shift();
        refusedSince = null;
        delay = FIRST_RETRY_MS;
      } catch (e) {
        const now = this.now();
        refusedSince ??= now;
        if (now - refusedSince >= INPUT_PATIENCE_MS) {
          const unsent = lane.pieces.reduce((n, p) => n + p.length, 0);
          lane.pieces = [];
          this.t.gaveUp(id, e, unsent);
          break;
        }
        await this.sleep(delay);
        delay = Math.min(delay * 2, LAST_RETRY_MS);
      }
    }
    lane.busy = false;
    if (lane.pieces.length === 0) this.lanes.delete(id);
    else void this.pump(id, lane);
  }
}
