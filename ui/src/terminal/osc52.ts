// Remote clipboard writes (OSC 52 "ESC ] 52 ; c ; <base64> BEL"). A program on
// the server can set the local clipboard only from the focused pane, only with
// a sane amount of text, and not in a rapid stream.

export const OSC52_MAX_CHARS = 65536;
export const OSC52_MIN_INTERVAL_MS = 500;

/** Decodes the sequence's data ("c;<base64>"); null for a query, an empty or undecodable payload. */
export function decodeOsc52(data: string): string | null {
  const semi = data.indexOf(';');
  const payload = semi >= 0 ? data.slice(semi + 1) : data;
  if (payload === '' || payload === '?') return null;
  try {
    const bin = atob(payload);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

export class Osc52Guard {
  private last = -Infinity;

  constructor(private readonly now: () => number = () => Date.now()) {}

  /** The text to write to the clipboard, or null when the write is refused. */
  accept(data: string, focused: boolean): string | null {
    if (!focused) return null;
    const text = decodeOsc52(data);
    if (text === null) return null;
    const chars = [...text].length;
    if (chars < 1 || chars > OSC52_MAX_CHARS) return null;
    const t = this.now();
    if (t - this.last < OSC52_MIN_INTERVAL_MS) return null;
    this.last = t;
    return text;
  }
}
