import { describe, expect, it, vi } from 'vitest';
import { Bridge } from './bridge';
import { DevhostTransport, devhostLabel, devhostSocketUrl, nextTask, type SocketLike } from './devhost';
import { GtkTransport, type GtkGlobal } from './gtk';
import { isGtkHost, selectTransport } from './select';
import { rawTextOf } from './transport';

const tick = () => new Promise((r) => setTimeout(r, 0));

function lengthPrefixed(...msgs: number[][]): ArrayBuffer {
  const out: number[] = [];
  for (const m of msgs) out.push(0, 0, 0, m.length, ...m);
  return new Uint8Array(out).buffer;
}

describe('GTK transport', () => {
  function gtk(fetchFn = vi.fn()) {
    const posted: string[] = [];
    const g: GtkGlobal = {
      webkit: { messageHandlers: { vornik: { postMessage: (m: string) => void posted.push(m) } } },
      __VORNIK__: { host: 'gtk', label: 'sftp-abc' },
    };
    const bridge = new Bridge(new GtkTransport(g, fetchFn));
    return { g, posted, bridge };
  }

  it('takes the label the host injected and posts {id, cmd, args} as JSON', () => {
    const { posted, bridge } = gtk();
    expect(bridge.label).toBe('sftp-abc');
    void bridge.invoke('servers_delete', { id: 'x' });
    const m = JSON.parse(posted[0]);
    expect(m).toEqual({ id: m.id, cmd: 'servers_delete', args: { id: 'x' } });
    expect(m.id).toBeGreaterThan(0);
  });

  it('answers through window.__vornikBridge.reply and .event', async () => {
    const { g, posted, bridge } = gtk();
    const h = vi.fn();
    bridge.listen('session-data', h);
    const p = bridge.invoke('app_paths');
    const id = JSON.parse(posted[posted.length - 1]).id;
    g.__vornikBridge!.reply(id, true, { config: '/c' });
    g.__vornikBridge!.event('session-data', { id: 's' });
    await expect(p).resolves.toEqual({ config: '/c' });
    expect(h).toHaveBeenCalledWith({ id: 's' });
  });

  it('long-polls a channel and delivers every message of each body in order until 204', async () => {
    const bodies = [
      { status: 200, buf: lengthPrefixed([0], [1]) },
      { status: 200, buf: lengthPrefixed([2]) },
      { status: 204, buf: new ArrayBuffer(0) },
    ];
    const urls: string[] = [];
    const fetchFn = vi.fn(async (url: string) => {
      urls.push(url);
      const b = bodies.shift()!;
      return { status: b.status, arrayBuffer: async () => b.buf };
    });
    const { bridge } = gtk(fetchFn);
    const got: number[] = [];
    const ch = bridge.channel((m) => got.push(m[0]));
    for (let i = 0; i < 10; i++) await tick();
    expect(got).toEqual([0, 1, 2]);
    expect(urls).toEqual([1, 2, 3].map(() => `vornik://localhost/__channel/${ch.id}`));
    expect(ch.isClosed).toBe(true);
  });

  it('is chosen when the vornik message handler exists', () => {
    expect(isGtkHost({ webkit: { messageHandlers: { vornik: { postMessage() {} } } } })).toBe(true);
    expect(isGtkHost({ webkit: { messageHandlers: {} } })).toBe(false);
    expect(isGtkHost({})).toBe(false);
  });
});

class FakeSocket implements SocketLike {
  binaryType = 'blob';
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  sent: string[] = [];
  constructor(readonly url: string) {}
  send(d: string) {
    this.sent.push(d);
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  text(m: unknown) {
    this.onmessage?.({ data: JSON.stringify(m) });
  }
  binary(channel: number, payload: number[]) {
    const b = new Uint8Array(4 + payload.length);
    new DataView(b.buffer).setUint32(0, channel, false);
    b.set(payload, 4);
    this.onmessage?.({ data: b.buffer });
  }
}

describe('dev host transport', () => {
  function devhost(search = '?window=ws-logs-s1') {
    let sock!: FakeSocket;
    // The page's next tasks, run when the test says the queued messages are done.
    const tasks: (() => void)[] = [];
    const t = new DevhostTransport(
      { protocol: 'http:', host: '127.0.0.1:4100', search },
      (url) => (sock = new FakeSocket(url)),
      null,
      (fn) => tasks.push(fn),
    );
    const bridge = new Bridge(t);
    const nextTasks = () => {
      while (tasks.length) tasks.shift()!();
    };
    return { t, bridge, sock: () => sock, nextTasks };
  }

  it.each([
    ['?window=tab-1', 'tab-1'],
    ['?token=ab&window=sftp-x', 'sftp-x'],
    ['', 'main'],
    ['?window=', 'main'],
  ])('label of %s is %s', (search, label) => expect(devhostLabel(search)).toBe(label));

  it('connects to /ws on the page host, passing a page token along', () => {
    expect(devhostSocketUrl({ protocol: 'http:', host: '127.0.0.1:9', search: '' })).toBe('ws://127.0.0.1:9/ws');
    expect(devhostSocketUrl({ protocol: 'http:', host: '127.0.0.1:9', search: '?token=abc' })).toBe('ws://127.0.0.1:9/ws?token=abc');
  });

  it.each([
    ['', 'meta', 'ws://127.0.0.1:9/ws?token=meta'],
    ['?token=q', 'meta', 'ws://127.0.0.1:9/ws?token=q'],
    ['?window=x', null, 'ws://127.0.0.1:9/ws'],
  ])('page %s with document token %s opens %s', (search, pageToken, url) => {
    expect(devhostSocketUrl({ protocol: 'http:', host: '127.0.0.1:9', search }, pageToken)).toBe(url);
  });

  it('sends hello first, then the calls queued before the socket opened', () => {
    const { bridge, sock } = devhost();
    void bridge.invoke('app_paths');
    expect(sock().sent).toEqual([]);
    sock().open();
    const msgs = sock().sent.map((s) => JSON.parse(s));
    expect(msgs[0]).toEqual({ type: 'hello', window: 'ws-logs-s1', acks: true, binary: true });
    expect(msgs.some((m) => m.type === 'invoke' && m.cmd === 'app_paths')).toBe(true);
    expect(sock().binaryType).toBe('arraybuffer');
  });

  it('resolves replies, rejects failed ones and passes events', async () => {
    const { bridge, sock } = devhost();
    sock().open();
    const h = vi.fn();
    bridge.listen('session-data', h);
    const ok = bridge.invoke('a');
    const bad = bridge.invoke('b');
    const sent = sock().sent.map((s) => JSON.parse(s)).filter((m) => m.type === 'invoke');
    const idOf = (cmd: string) => sent.find((m) => m.cmd === cmd).id;
    sock().text({ type: 'reply', id: idOf('a'), ok: true, value: 1 });
    sock().text({ type: 'reply', id: idOf('b'), ok: false, value: 'Ошибка' });
    sock().text({ type: 'event', event: 'session-data', payload: { id: 's' } });
    await expect(ok).resolves.toBe(1);
    await expect(bad).rejects.toBe('Ошибка');
    expect(h).toHaveBeenCalledWith({ id: 's' });
  });

  it('acknowledges session output once its listeners have run, and nothing else', () => {
    const { bridge, sock, nextTasks } = devhost();
    sock().open();
    const acks = () => sock().sent.filter((s) => JSON.parse(s).type === 'ack');
    const seen: number[] = [];
    bridge.listen('session-data', () => seen.push(acks().length));
    bridge.listen('other', () => {
      throw new Error('a listener that fails');
    });
    sock().text({ type: 'event', event: 'session-data', payload: { id: 's', data: 'a' }, ack: true });
    sock().text({ type: 'event', event: 'session-status', payload: { id: 's' } });
    sock().text({ type: 'reply', id: 999, ok: true, value: 1 });
    expect(seen).toEqual([0]);
    nextTasks();
    expect(acks().map((s) => JSON.parse(s))).toEqual([{ type: 'ack', n: 1 }]);
    // A message is acknowledged even when a listener of it fails.
    try {
      sock().text({ type: 'event', event: 'other', payload: {}, ack: true });
    } catch {
      // the bridge may pass the listener's failure on
    }
    nextTasks();
    expect(acks()).toHaveLength(2);
  });

  it('acknowledges the messages that queued up together in one, in the task after them', () => {
    const { bridge, sock, nextTasks } = devhost();
    sock().open();
    const acks = () => sock().sent.map((s) => JSON.parse(s)).filter((m) => m.type === 'ack');
    bridge.listen('session-data', () => {});
    for (let i = 0; i < 5; i++) sock().text({ type: 'event', event: 'session-data', payload: { id: 's', data: 'a' }, ack: true });
    expect(acks()).toEqual([]);
    nextTasks();
    expect(acks()).toEqual([{ type: 'ack', n: 5 }]);
    // The next message, alone, has an acknowledgement of its own.
    sock().text({ type: 'event', event: 'session-data', payload: { id: 's', data: 'b' }, ack: true });
    nextTasks();
    expect(acks()).toEqual([
      { type: 'ack', n: 5 },
      { type: 'ack', n: 1 },
    ]);
  });

  it('runs its next task after the tasks already queued', async () => {
    const defer = nextTask();
    const order: string[] = [];
    await new Promise<void>((resolve) => {
      defer(() => order.push('first'));
      defer(() => {
        order.push('second');
        resolve();
      });
    });
    expect(order).toEqual(['first', 'second']);
  });

  // [u32 0][u32 BE head length][head JSON][UTF-8 text], as the dev host writes it.
  function rawText(head: unknown, text: string): ArrayBuffer {
    const h = new TextEncoder().encode(JSON.stringify(head));
    const t = new TextEncoder().encode(text);
    const b = new Uint8Array(8 + h.length + t.length);
    new DataView(b.buffer).setUint32(4, h.length, false);
    b.set(h, 8);
    b.set(t, 8 + h.length);
    return b.buffer;
  }

  it('takes session output whose text came raw as the event it is, and acknowledges it', () => {
    const { bridge, sock, nextTasks } = devhost();
    sock().open();
    const got: unknown[] = [];
    bridge.listen('session-data', (p) => got.push(p));
    const text = 'привет \u001b[1m"мир"\\\r\n🙂';
    sock().onmessage?.({ data: rawText({ ack: true, event: 'session-data', payload: { id: 's1' }, text: 'data' }, text) });
    // A cut or unreadable head is passed over without an acknowledgement.
    sock().onmessage?.({ data: rawText({ ack: true, event: 'session-data', payload: { id: 's1' }, text: 'data' }, 'x').slice(0, 10) });
    expect(got).toEqual([{ id: 's1', data: text }]);
    // The text's bytes stay beside it for the terminal, out of the payload's own members.
    expect(new TextDecoder().decode(rawTextOf(got[0])!)).toBe(text);
    expect(Object.keys(got[0] as object)).toEqual(['id', 'data']);
    expect(JSON.parse(JSON.stringify(got[0]))).toEqual({ id: 's1', data: text });
    expect(rawTextOf({ id: 's1', data: text })).toBeNull();
    nextTasks();
    const acks = sock().sent.map((s) => JSON.parse(s)).filter((m) => m.type === 'ack');
    expect(acks).toEqual([{ type: 'ack', n: 1 }]);
  });

  it('routes binary frames by channel id, in arrival order, and ignores unknown channels', () => {
    const { bridge, sock } = devhost();
    sock().open();
    const got: number[][] = [];
    const ch = bridge.channel((m) => got.push([...m]));
    sock().binary(ch.id, [0, 0, 0, 0]);
    sock().binary(ch.id + 100, [9]);
    sock().binary(ch.id, [0, 0, 0, 1]);
    expect(got).toEqual([
      [0, 0, 0, 0],
      [0, 0, 0, 1],
    ]);
  });

  it('fails pending calls when the socket closes', async () => {
    const { bridge, sock } = devhost();
    sock().open();
    const p = bridge.invoke('a');
    sock().onclose?.({});
    await expect(p).rejects.toBe('Связь с Vornik прервана');
  });

  it('is chosen when the page is not in the GTK host', () => {
    const t = selectTransport({ location: { protocol: 'http:', host: 'h', search: '' } }, vi.fn(), (u) => new FakeSocket(u));
    expect(t.host).toBe('devhost');
  });
});
