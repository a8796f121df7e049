import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TerminalRegistry, REATTACH_WINDOW_MS } from './lifetime';
import { Osc52Guard, decodeOsc52 } from './osc52';
import { FLOOD_FRAMES, FLOOD_WRITE_CHARS, FLUSH_AT_CHARS, MAX_WRITE_CHARS, WRITE_AT_ONCE_CHARS, OutputRouter, PaneOutput, ReplayGate, joinChunks, type Chunk, type SessionData } from './output';
import { matchCountText } from './search';
import { attachRawText } from '../bridge/transport';
import { nextReconnectStep, reconnectDelayMs, retryAfterExit, retryAfterOpenFailure } from './reconnect';
import { closedText, exitMessage, fitsMinimum, openCall, refusalPhase } from './session';
import { STATUS_WORDS } from '../status/status_line';
import { ManualFrames } from './testing';
import { RAIL_STATUS } from '../tabs/ServerToolRail';

describe('output batching', () => {
  it('the first small payload after a quiet frame is written at once; what follows within the frame becomes one write', () => {
    const frames = new ManualFrames();
    const writes: Chunk[] = [];
    const out = new PaneOutput((t, parsed) => (writes.push(t), parsed()), frames);
    out.push('a');
    expect(writes).toEqual(['a']);
    out.push('b');
    out.push('c');
    expect(writes).toEqual(['a']);
    expect(frames.queued.size).toBe(1);
    frames.run();
    expect(writes).toEqual(['a', 'bc']);
    // A quiet frame later the next keystroke's echo goes at once again.
    frames.run();
    out.push('d');
    expect(writes).toEqual(['a', 'bc', 'd']);
  });

  it('a small payload waits while the previous write is still being parsed', () => {
    const frames = new ManualFrames();
    const writes: Chunk[] = [];
    let parsed: () => void = () => {};
    const out = new PaneOutput((t, done) => (writes.push(t), (parsed = done)), frames);
    out.push('a');
    frames.run();
    out.push('b');
    expect(writes).toEqual(['a']);
    parsed();
    frames.run();
    expect(writes).toEqual(['a', 'b']);
  });

  it('a payload that brings the gathered text to the limit is written at once', () => {
    const frames = new ManualFrames();
    const writes: Chunk[] = [];
    const out = new PaneOutput((t) => writes.push(t), frames);
    out.push('x'.repeat(FLUSH_AT_CHARS - 1));
    expect(writes).toHaveLength(0);
    out.push('y');
    // Written without waiting for a frame (its first piece; the rest follows as the terminal parses).
    expect(writes.map((w) => w.length)).toEqual([Math.min(FLUSH_AT_CHARS, MAX_WRITE_CHARS)]);
    expect(frames.queued.size).toBe(0);
  });

  it('a flood goes to the terminal in one write a frame, however fast the terminal parses', () => {
    const frames = new ManualFrames();
    const writes: Chunk[] = [];
    const out = new PaneOutput((t, parsed) => (writes.push(t), parsed()), frames);
    out.push('x'.repeat(WRITE_AT_ONCE_CHARS + 1));
    for (let frame = 0; frame < 3; frame++) {
      for (let i = 0; i < 4; i++) out.push('y'.repeat(WRITE_AT_ONCE_CHARS + 1000));
      expect(writes).toHaveLength(frame);
      frames.run();
      expect(writes).toHaveLength(frame + 1);
    }
    expect(writes.slice(1).map((w) => w.length)).toEqual([4 * (WRITE_AT_ONCE_CHARS + 1000), 4 * (WRITE_AT_ONCE_CHARS + 1000)]);
  });

  it('while a flood is under way a write goes every few frames, and once per frame again when it has passed', () => {
    const frames = new ManualFrames();
    const writes: Chunk[] = [];
    const out = new PaneOutput((t, parsed) => (writes.push(t), parsed()), frames);
    const gathered = () => writes.join('').length;
    let sent = 0;
    const push = (n: number) => {
      out.push('z'.repeat(n));
      sent += n;
    };
    push(FLOOD_WRITE_CHARS);
    frames.run();
    expect(writes.map((w) => w.length)).toEqual([FLOOD_WRITE_CHARS]);
    // The flood goes on: its next write waits FLOOD_FRAMES frames, then takes all that came.
    for (let frame = 1; frame < FLOOD_FRAMES; frame++) {
      push(FLOOD_WRITE_CHARS / 2);
      frames.run();
      expect(writes).toHaveLength(1);
    }
    push(FLOOD_WRITE_CHARS / 2);
    frames.run();
    expect(writes.map((w) => w.length)).toEqual([FLOOD_WRITE_CHARS, (FLOOD_FRAMES * FLOOD_WRITE_CHARS) / 2]);
    // The flood thins out: a smaller write ends it, and what follows goes in the next frame.
    push(100);
    for (let frame = 0; frame < FLOOD_FRAMES; frame++) frames.run();
    expect(writes).toHaveLength(3);
    push(100);
    frames.run();
    expect(writes).toHaveLength(4);
    expect(gathered()).toBe(sent);
  });

  it('one listener serves every pane; payloads go to their own session; unsubscribing flushes', () => {
    const frames = new ManualFrames();
    let handler: ((p: SessionData) => void) | null = null;
    let listens = 0;
    const router = new OutputRouter((_e, h) => {
      listens += 1;
      handler = h;
      return () => {};
    }, frames);
    const a: Chunk[] = [];
    const b: Chunk[] = [];
    const offA = router.subscribe('A', (t) => a.push(t));
    router.subscribe('B', (t) => b.push(t));
    expect(listens).toBe(1);
    handler!({ id: 'A', data: 'one' });
    handler!({ id: 'B', data: 'two' });
    handler!({ id: 'C', data: 'nobody' });
    offA();
    expect(a).toEqual(['one']);
    expect(b).toEqual(['two']);
    frames.run();
    expect(b).toEqual(['two']);
    handler!({ id: 'A', data: 'late' });
    frames.run();
    expect(a).toEqual(['one']);
  });

  it('output printed before the open answered reaches the pane that takes the id, in order', () => {
    const frames = new ManualFrames();
    let handler: ((p: SessionData) => void) | null = null;
    const router = new OutputRouter((_e, h) => {
      handler = h;
      return () => {};
    }, frames);
    handler = null;
    const done = router.expectOpen();
    handler!({ id: 'N', data: 'banner ' });
    handler!({ id: 'N', data: '$ ' });
    const got: Chunk[] = [];
    router.subscribe('N', (t, parsed) => (got.push(t), parsed()));
    done();
    handler!({ id: 'N', data: 'more' });
    frames.run();
    expect(got.join('')).toBe('banner $ more');
    // With no open in flight, output of unknown sessions is not kept.
    handler!({ id: 'Q', data: 'stray' });
    router.subscribe('Q', (t) => got.push(t));
    frames.run();
    expect(got.join('')).toBe('banner $ more');
  });

  it('a large backlog goes to the terminal in pieces, in order, none above the write limit', () => {
    const frames = new ManualFrames();
    const writes: Chunk[] = [];
    const held: (() => void)[] = [];
    const out = new PaneOutput((t, done) => {
      writes.push(t);
      held.push(done);
    }, frames);
    let sent = '';
    for (let i = 0; i < 10; i++) {
      const chunk = 'abcdefghij'.repeat(50000) + i;
      out.push(chunk);
      sent += chunk;
    }
    for (let guard = 0; guard < 100 && (held.length || frames.queued.size); guard++) {
      while (held.length) held.shift()!();
      frames.run();
    }
    expect(writes.join('')).toBe(sent);
    expect(Math.max(...writes.map((w) => w.length))).toBeLessThanOrEqual(MAX_WRITE_CHARS);
    expect(writes.length).toBeGreaterThan(2);
  });

  it('a re-attaching pane writes the replay first, then what arrived while waiting', () => {
    const writes: Chunk[] = [];
    const gate = new ReplayGate((t, done) => {
      writes.push(t);
      done();
    });
    const done = () => {};
    gate.data('new1', done);
    gate.data('new2', done);
    gate.replayed('old');
    gate.data('new3', done);
    expect(writes).toEqual(['oldnew1new2', 'new3']);
  });

  it('raw output goes to the terminal as its bytes, its text never decoded, whole and in order', () => {
    const frames = new ManualFrames();
    let handler: ((p: SessionData) => void) | null = null;
    const router = new OutputRouter((_e, h) => {
      handler = h;
      return () => {};
    }, frames);
    // The terminal reads a write before it says it has parsed it (the bytes are the
    // pane's again after that), and keeps a character cut between two writes.
    const writes: Chunk[] = [];
    const held: (() => void)[] = [];
    const parser = new TextDecoder();
    let parsedText = '';
    router.subscribe('S', (t, done) => {
      writes.push(t);
      parsedText += typeof t === 'string' ? t : parser.decode(t, { stream: true });
      held.push(done);
    });
    // Multi-byte characters, cut across messages and across the write limit.
    const line = 'строка 🙂 ';
    const text = line.repeat(Math.ceil((3 * MAX_WRITE_CHARS) / line.length));
    const all = new TextEncoder().encode(text);
    let decoded = 0;
    for (let at = 0; at < all.length; at += 16381) {
      const payload = attachRawText({ id: 'S' }, 'data', all.subarray(at, at + 16381));
      const read = Object.getOwnPropertyDescriptor(payload, 'data')!.get!;
      Object.defineProperty(payload, 'data', { enumerable: true, get: () => (decoded++, read()) });
      handler!(payload as unknown as SessionData);
    }
    for (let guard = 0; guard < 100 && (held.length || frames.queued.size); guard++) {
      while (held.length) held.shift()!();
      frames.run();
    }
    expect(decoded).toBe(0);
    expect(writes.every((w) => w instanceof Uint8Array)).toBe(true);
    expect(Math.max(...writes.map((w) => w.length))).toBeLessThanOrEqual(MAX_WRITE_CHARS);
    expect(writes.length).toBeGreaterThan(2);
    // Fewer writes than messages: a frame's messages go in one.
    expect(writes.length).toBeLessThan(all.length / 16381);
    expect(parsedText).toBe(text);
  });

  it('a re-attaching pane keeps raw output that came while it waited for its replay, whole', () => {
    const frames = new ManualFrames();
    let handler: ((p: SessionData) => void) | null = null;
    const router = new OutputRouter((_e, h) => {
      handler = h;
      return () => {};
    }, frames);
    const writes: string[] = [];
    const gate = new ReplayGate((t) => writes.push(typeof t === 'string' ? t : new TextDecoder().decode(t)));
    router.subscribe('R', (t, done) => gate.data(t, done));
    let sent = '';
    for (let i = 0; i < 40; i++) {
      const piece = `${i}:` + 'ж'.repeat(40000);
      sent += piece;
      handler!(attachRawText({ id: 'R' }, 'data', new TextEncoder().encode(piece)) as unknown as SessionData);
      frames.run();
    }
    for (let guard = 0; guard < 100 && frames.queued.size; guard++) frames.run();
    gate.replayed('old ');
    expect(writes).toEqual(['old ' + sent]);
  });

  it('joins text and raw bytes in order, as bytes where any piece is bytes', () => {
    const enc = (s: string) => new TextEncoder().encode(s);
    for (const [parts, expected] of [
      [['a', 'b'], 'ab'],
      [[enc('при'), 'вет'], 'привет'],
      [['🙂', enc('x'), 'y'], '🙂xy'],
      [[enc('\u00e9').subarray(0, 1), enc('\u00e9').subarray(1)], '\u00e9'],
    ] as [Chunk[], string][]) {
      const joined = joinChunks(parts);
      expect(typeof joined === 'string' ? joined : new TextDecoder().decode(joined)).toBe(expected);
      expect(typeof joined === 'string').toBe(parts.every((p) => typeof p === 'string'));
    }
    // A replay (text) before output that came raw keeps its place.
    const writes: Chunk[] = [];
    const gate = new ReplayGate((t, done) => (writes.push(t), done()));
    gate.data(enc('новое'), () => {});
    gate.replayed('старое ');
    expect(writes.map((w) => (typeof w === 'string' ? w : new TextDecoder().decode(w)))).toEqual(['старое новое']);
  });

  it('the next write waits until the terminal has parsed the previous one', () => {
    const frames = new ManualFrames();
    const writes: Chunk[] = [];
    let written = 0;
    let parsed: (() => void) | null = null;
    const out = new PaneOutput((t, done) => {
      writes.push(t);
      written += t.length;
      parsed = done;
    }, frames);
    out.push('a');
    frames.run();
    expect(writes).toEqual(['a']);
    out.push('b');
    out.push('x'.repeat(FLUSH_AT_CHARS));
    frames.run();
    // Still parsing "a": nothing more is written, however much gathers.
    expect(writes).toHaveLength(1);
    parsed!();
    // The backlog is over the limit, so it goes at once when the terminal is ready.
    expect(writes).toHaveLength(2);
    expect(writes[1]).toBe(('b' + 'x'.repeat(FLUSH_AT_CHARS)).slice(0, MAX_WRITE_CHARS));
    out.push('c');
    // Each parsed piece lets the next go while the backlog stays above the limit.
    for (let i = 0; i < 10 * FLOOD_FRAMES && written < FLUSH_AT_CHARS + 3; i++) {
      parsed!();
      frames.run();
    }
    expect(writes.join('')).toBe('ab' + 'x'.repeat(FLUSH_AT_CHARS) + 'c');
  });
});

const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));

describe('remote clipboard writes', () => {
  it.each<[string, string, string | null]>([
    ['plain text after the selector', `c;${b64('привет')}`, 'привет'],
    ['a query is ignored', 'c;?', null],
    ['an empty payload is ignored', 'c;', null],
    ['broken Base64 is ignored', 'c;@@@', null],
    ['bytes that are not UTF-8 are ignored', `c;${btoa('\xff\xfe')}`, null],
  ])('%s', (_n, data, expected) => {
    expect(decodeOsc52(data)).toBe(expected);
  });

  it('is refused without focus, above 65,536 characters, and within 500 ms of the last write', () => {
    let now = 10_000;
    const g = new Osc52Guard(() => now);
    expect(g.accept(`c;${b64('a')}`, false)).toBeNull();
    expect(g.accept(`c;${b64('x'.repeat(65537))}`, true)).toBeNull();
    expect(g.accept(`c;${b64('x'.repeat(65536))}`, true)).toHaveLength(65536);
    now += 499;
    expect(g.accept(`c;${b64('second')}`, true)).toBeNull();
    now += 1;
    expect(g.accept(`c;${b64('third')}`, true)).toBe('third');
  });
});

describe('reconnection', () => {
  it('waits 1, 2, 4, 8 and 15 s, then gives up', () => {
    expect([1, 2, 3, 4, 5].map(reconnectDelayMs)).toEqual([1000, 2000, 4000, 8000, 15000]);
    expect(nextReconnectStep(0)).toEqual({ kind: 'wait', attempt: 1, delayMs: 1000, message: 'Переподключение… попытка 1/5' });
    expect(nextReconnectStep(5)).toEqual({ kind: 'give-up', message: 'Не удалось переподключить после 5 попыток' });
  });

  const ssh = (status: 'connecting' | 'connected' | 'reconnecting' | 'closed') => ({ kind: 'ssh' as const, status });

  it.each<[string, boolean, unknown, string, boolean]>([
    ['a login refused in the auth phase is not retried', true, 'auth', 'connecting', false],
    ['a refused host key is not retried', true, 'hostkey', 'connecting', false],
    ['a failed connect is retried', true, 'connect', 'connecting', true],
    ['a failure without phase is retried', true, null, 'reconnecting', true],
    ['nothing is retried with the setting off', false, 'connect', 'connecting', false],
    ['a closed pane is not retried', true, 'connect', 'closed', false],
  ])('open failure: %s', (_n, on, phase, status, expected) => {
    expect(retryAfterOpenFailure(on, ssh(status as 'connecting'), phase)).toBe(expected);
  });

  it.each<[string, unknown, string, string, boolean]>([
    ['a drop of a connected pane is retried', 'drop', 'ssh', 'connected', true],
    ['the user closing is not retried', 'user', 'ssh', 'connected', false],
    ['a local shell is never retried', 'drop', 'local', 'connected', false],
    ['a closed pane is not retried', 'drop', 'ssh', 'closed', false],
  ])('session exit: %s', (_n, reason, kind, status, expected) => {
    expect(retryAfterExit(true, { kind: kind as 'ssh', status: status as 'connected' }, reason)).toBe(expected);
  });
});

describe('opening and ending sessions', () => {
  it.each<[string, string | undefined, { cols: number; rows: number } | null, string, Record<string, unknown>]>([
    ['ssh', 's1', { cols: 120, rows: 40 }, 'session_open_ssh', { serverId: 's1', cols: 120, rows: 40 }],
    ['ssh', 's1', null, 'session_open_ssh', { serverId: 's1', cols: 80, rows: 24 }],
    ['serial', 's2', { cols: 100, rows: 30 }, 'session_open_serial', { serverId: 's2' }],
    ['telnet', 's3', null, 'session_open_tcp', { serverId: 's3', cols: 80, rows: 24 }],
    ['raw', 's4', null, 'session_open_tcp', { serverId: 's4', cols: 80, rows: 24 }],
    ['local', undefined, { cols: 90, rows: 20 }, 'session_open_local', { cols: 90, rows: 20 }],
  ])('%s pane opens with its command', (kind, serverId, size, cmd, p) => {
    expect(openCall(kind as 'ssh', serverId, size)).toEqual({ cmd, p });
  });

  it.each<[string, object, string]>([
    ['an orderly end', { id: 'x', error: null }, 'Сессия завершена'],
    ['an error in the shell phase', { id: 'x', error: 'Соединение разорвано сервером', phase: 'shell' }, 'Соединение разорвано сервером (во время сессии)'],
    ['an unknown phase adds nothing', { id: 'x', error: 'boom', phase: 'mystery' }, 'boom'],
    ['the host-key phase', { id: 'x', phase: 'hostkey' }, 'Сессия завершена (при проверке ключа хоста)'],
  ])('%s', (_n, e, expected) => {
    expect(exitMessage(e as never)).toBe(expected);
  });

  it('reads the phase of a refusal object only', () => {
    expect(refusalPhase({ message: 'no', phase: 'auth' })).toBe('auth');
    expect(refusalPhase('text')).toBeNull();
  });

  it.each<[{ cols: number; rows: number } | null, boolean]>([
    [{ cols: 20, rows: 5 }, true],
    [{ cols: 19, rows: 50 }, false],
    [{ cols: 80, rows: 4 }, false],
    [null, false],
  ])('fit %o big enough: %s', (size, ok) => {
    expect(fitsMinimum(size)).toBe(ok);
  });
});

describe('terminal lifetime', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const timers = { set: (f: () => void, ms: number) => setTimeout(f, ms), clear: (h: unknown) => clearTimeout(h as number) };

  it('a terminal taken back within the window survives a move', () => {
    const released: string[] = [];
    const reg = new TerminalRegistry<{ n: number }>(timers, (k) => released.push(k));
    const t1 = reg.attach('p#0', () => ({ n: 1 }));
    reg.detach('p#0');
    vi.advanceTimersByTime(REATTACH_WINDOW_MS - 1);
    const t2 = reg.attach('p#0', () => ({ n: 2 }));
    expect(t2).toBe(t1);
    vi.advanceTimersByTime(1000);
    expect(released).toEqual([]);
  });

  it('a terminal nobody takes back is released after the window', () => {
    const released: string[] = [];
    const reg = new TerminalRegistry<object>(timers, (k) => released.push(k));
    reg.attach('p#0', () => ({}));
    reg.detach('p#0');
    vi.advanceTimersByTime(REATTACH_WINDOW_MS);
    expect(released).toEqual(['p#0']);
    expect(reg.get('p#0')).toBeUndefined();
  });

  it('a mount of the new place before the old one unmounts keeps the terminal', () => {
    const released: string[] = [];
    const reg = new TerminalRegistry<object>(timers, (k) => released.push(k));
    const a = reg.attach('p#0', () => ({}));
    const b = reg.attach('p#0', () => ({}));
    reg.detach('p#0');
    vi.advanceTimersByTime(1000);
    expect(b).toBe(a);
    expect(released).toEqual([]);
  });
});

describe('the search count', () => {
  it.each<[{ resultIndex: number; resultCount: number } | null, string, string]>([
    [null, 'x', ''],
    [{ resultIndex: 0, resultCount: 3 }, '', ''],
    [{ resultIndex: -1, resultCount: 0 }, 'x', 'Нет совпадений'],
    [{ resultIndex: 1, resultCount: 3 }, 'x', '2 из 3'],
    [{ resultIndex: -1, resultCount: 1500 }, 'x', 'совпадений: 1500'],
  ])('%j for %j: %j', (r, text, want) => {
    expect(matchCountText(r, text)).toBe(want);
  });
});

describe('a closed pane has one name', () => {
  it.each<[string | undefined, string]>([
    [undefined, 'Соединение закрыто'],
    ['', 'Соединение закрыто'],
    ['Соединение разорвано сервером (во время сессии)', 'Соединение закрыто: разорвано сервером (во время сессии)'],
    ['Сессия завершена', 'Соединение закрыто: сессия завершена'],
  ])('%j', (reason, shown) => expect(closedText(reason)).toBe(shown));
  it('is the status bar\'s and the rail\'s word', () => {
    expect(STATUS_WORDS.closed[0]).toBe('Соединение закрыто');
    expect(RAIL_STATUS.closed[0]).toBe('Соединение закрыто');
  });
});
