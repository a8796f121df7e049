import { describe, expect, it } from 'vitest';
import { Terminal } from '@xterm/xterm';
import { floodKeepOf, unkeptLength } from './jump';
import { MAX_WRITE_CHARS, PaneOutput, type Chunk } from './output';
import { ManualFrames } from './testing';

const ROWS = 10;
const COLS = 40;
const SCROLLBACK = 50;

const newTerm = () => new Terminal({ cols: COLS, rows: ROWS, scrollback: SCROLLBACK, allowProposedApi: true });

const written = (term: Terminal, data: Chunk) => new Promise<void>((resolve) => term.write(data, resolve));

/** Everything a user could see of the terminal: every row with its colours, the cursor, the scroll position. */
function screenOf(term: Terminal) {
  const buf = term.buffer.active;
  const rows: string[] = [];
  const cell = buf.getNullCell();
  for (let y = 0; y < buf.length; y++) {
    const line = buf.getLine(y)!;
    let attrs = '';
    for (let x = 0; x < COLS; x++) {
      line.getCell(x, cell);
      attrs += `${cell.getFgColor()}/${cell.getBgColor()}/${cell.isBold()}/${cell.getWidth()},`;
    }
    rows.push(`${line.isWrapped ? 'w' : ' '}${line.translateToString(false)}|${attrs}`);
  }
  return { rows, x: buf.cursorX, y: buf.cursorY, base: buf.baseY, view: buf.viewportY, type: buf.type };
}

/** Numbered plain lines of `width` characters, CR LF ended (as a pty hands them on). */
function lines(count: number, width: number, from = 0): string {
  let s = '';
  for (let n = from; n < from + count; n++) s += `${String(n).padStart(7, '0')} ${'.'.repeat(Math.max(0, width - 8))}\r\n`;
  return s;
}

const utf8 = new TextEncoder();

/** `text` as the dev host sends it: UTF-8 messages of 64 KiB. */
function messages(text: string): Uint8Array[] {
  const bytes = utf8.encode(text);
  const out: Uint8Array[] = [];
  for (let at = 0; at < bytes.length; at += 65536) out.push(bytes.subarray(at, at + 65536));
  return out;
}

/**
 * Hands `parts` to a pane's output as the page does (as they arrive, a frame at a time),
 * writing to `term` paced by its parse as the pane's terminal does; gives the bytes the
 * terminal was handed.
 */
async function throughPane(term: Terminal, parts: Chunk[], withKeep = true): Promise<number> {
  const frames = new ManualFrames();
  let finishing = 0;
  let handed = 0;
  let busy = 0;
  const out = new PaneOutput(
    (text, parsed) => {
      handed += text.length;
      busy += 1;
      term.write(text, () => {
        busy -= 1;
        finishing = text.length;
        try {
          parsed();
        } finally {
          finishing = 0;
        }
      });
    },
    frames,
    withKeep ? () => floodKeepOf(term, finishing) : undefined,
  );
  // All of it arrives while the first write is parsed: the page is behind.
  for (const p of parts) out.push(p);
  for (let turns = 0; turns < 100000 && (busy || frames.queued.size); turns++) {
    frames.run();
    await new Promise((r) => setTimeout(r, 0));
  }
  expect(busy).toBe(0);
  return handed;
}

describe('jump scrolling of a flood', () => {
  // A terminal in some state of its own (colours, a half-full screen, a cursor mid-line
  // or the user scrolled up), then a flood of plain lines, then coloured text: the pane
  // leaves most of the flood out and shows exactly what writing all of it shows.
  const starts: { what: string; before: string; scrolled?: boolean; width?: number; text?: boolean }[] = [
    { what: 'a coloured prompt, the cursor mid-line', before: '\x1b[1;32muser@host\x1b[0m:~$ \x1b[44mcat big' },
    { what: 'a full scrollback, a background colour set', before: lines(200, 30) + '\x1b[41m' },
    { what: 'a fresh terminal', before: '' },
    { what: 'output that came as text', before: 'x\x1b[7m', text: true },
    { what: 'the user scrolled up', before: lines(80, 20), scrolled: true },
    { what: 'lines that wrap', before: 'x', width: 95 },
    { what: 'a cursor moved up', before: lines(5, 10) + '\x1b[3A\x1b[5C' },
  ];
  for (const c of starts) {
    it(`leaves the screen as writing every line would: ${c.what}`, async () => {
      const flood = lines(Math.ceil((2.5 * MAX_WRITE_CHARS) / (c.width ?? 30)), c.width ?? 30, 1);
      const after = '\x1b[31mred\x1b[0m done\r\n\x1b[1mlast';
      const direct = newTerm();
      const paced = newTerm();
      for (const t of [direct, paced]) {
        await written(t, c.before);
        if (c.scrolled) t.scrollLines(-30);
      }
      await written(direct, flood + after);
      const parts = c.text ? messages(flood).map((m) => new TextDecoder().decode(m)) : messages(flood);
      const handed = await throughPane(paced, [...parts, after]);
      expect(screenOf(paced)).toEqual(screenOf(direct));
      // Most of the flood was never parsed.
      expect(handed).toBeLessThan(flood.length / 2);
    });
  }

  it('is not used without a way to ask the terminal, and the text is all written then', async () => {
    const flood = lines(40000, 70);
    const term = newTerm();
    expect(await throughPane(term, messages(flood), false)).toBe(flood.length);
  });

  // The same bytes inside a sequence are no lines: an OSC payload carried over many
  // line ends (the introducer already parsed, or in the same backlog) reaches its
  // handler whole, and the other screen, without scrollback, is written as it is.
  it('leaves nothing out inside a sequence or on the other screen', async () => {
    const payload = lines(40000, 70);
    for (const split of [true, false]) {
      const term = newTerm();
      let got = '';
      term.parser.registerOscHandler(777, (data) => ((got = data), true));
      const parts: Chunk[] = [...messages(payload), '\x07'];
      if (split) await written(term, '\x1b]777;');
      else parts.unshift('\x1b]777;');
      expect(await throughPane(term, parts)).toBe(payload.length + 1 + (split ? 0 : 6));
      // The terminal drops the line ends inside the string itself, and nothing else.
      expect(got).toBe(payload.replace(/[\r\n]/g, ''));
    }
    const alt = newTerm();
    await written(alt, '\x1b[?1049h');
    const flood = lines(40000, 70);
    expect(await throughPane(alt, messages(flood))).toBe(flood.length);
    const margins = newTerm();
    await written(margins, '\x1b[2;8r');
    expect(await throughPane(margins, messages(flood))).toBe(flood.length);
  });

  it('asks for a screenful of line ends before what it keeps, and cuts only after a CR LF', () => {
    const keep = { lines: 100, rows: 10 };
    const line = 'abc\r\n';
    const enough = line.repeat(111); // 101 kept, 10 left out
    expect(unkeptLength([enough], keep)).toBe(10 * line.length);
    expect(unkeptLength([line.repeat(110)], keep)).toBe(0);
    // Bare line feeds are no line ends here: the column after them is the line's.
    expect(unkeptLength(['abc\n'.repeat(500)], keep)).toBe(0);
    // A plain run that stops short of enough: an escape, a C1 control, a non-ASCII letter.
    for (const stop of ['\x1b[0m', '\u009b', 'ж', '\x00', '\x7f']) {
      expect(unkeptLength([line.repeat(50) + stop + line.repeat(500)], keep)).toBe(0);
      expect(unkeptLength([line.repeat(500) + stop + line.repeat(500)], keep)).toBe(399 * line.length);
    }
    // Bytes at any alignment and across messages, cut where the text is.
    const bytes = utf8.encode('z' + line.repeat(300) + '\x1b');
    for (const at of [1, 2, 3, 5, 700]) {
      const parts = [bytes.subarray(0, at), bytes.subarray(at)];
      expect(unkeptLength(parts, keep)).toBe(1 + 199 * line.length);
    }
    expect(unkeptLength([utf8.encode(line.repeat(120) + 'é' + line.repeat(300))], keep)).toBe(19 * line.length);
    // A CR LF split between two pieces of text counts once, where it ends.
    const text = line.repeat(111);
    for (const at of [4, 5, 3, 1, 9]) expect(unkeptLength([text.slice(0, at), text.slice(at), '\x1b'], keep)).toBe(10 * line.length);
    expect(unkeptLength(['abc\r\r\n'.repeat(200) + 'é'], keep)).toBe(99 * 6);
  });
});
