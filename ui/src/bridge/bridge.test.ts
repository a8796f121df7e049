import { describe, expect, it, vi } from 'vitest';
import { Bridge } from './bridge';
import { FakeTransport } from './fake';

const tick = () => new Promise((r) => setTimeout(r, 0));

function setup() {
  const t = new FakeTransport('main');
  return { t, bridge: new Bridge(t) };
}

describe('Bridge calls', () => {
  it('sends the command with its argument object and resolves with the reply', async () => {
    const { t, bridge } = setup();
    const p = bridge.invoke('app_paths');
    expect(t.sent[0]).toMatchObject({ cmd: 'app_paths', args: {} });
    t.sink.reply(t.sent[0].id, true, { config: '/c', logs: '/c/logs' });
    await expect(p).resolves.toEqual({ config: '/c', logs: '/c/logs' });
  });

  it('rejects with the native error value unchanged', async () => {
    const { t, bridge } = setup();
    const p = bridge.invoke('servers_delete', { id: 'x' });
    t.sink.reply(t.sent[0].id, false, 'Сервер не найден');
    await expect(p).rejects.toBe('Сервер не найден');
  });

  it('matches replies by id when they come back out of order', async () => {
    const { t, bridge } = setup();
    const a = bridge.invoke('a');
    const b = bridge.invoke('b');
    expect(t.sent[0].id).not.toBe(t.sent[1].id);
    t.sink.reply(t.sent[1].id, true, 'B');
    t.sink.reply(t.sent[0].id, true, 'A');
    await expect(a).resolves.toBe('A');
    await expect(b).resolves.toBe('B');
  });

  it('ignores a reply for an unknown or already answered id', async () => {
    const { t, bridge } = setup();
    const p = bridge.invoke('a');
    t.sink.reply(999, true, 'stray');
    t.sink.reply(t.sent[0].id, true, 1);
    t.sink.reply(t.sent[0].id, true, 2);
    await expect(p).resolves.toBe(1);
  });

  it('fails every pending call and every later call once the host is lost', async () => {
    const { t, bridge } = setup();
    const p = bridge.invoke('a');
    t.sink.lost('');
    await expect(p).rejects.toBe('Связь с Vornik прервана');
    await expect(bridge.invoke('b')).rejects.toBe('Связь с Vornik прервана');
  });

  it('rejects when the transport cannot send', async () => {
    const { t, bridge } = setup();
    t.send = () => {
      throw new Error('no handler');
    };
    await expect(bridge.invoke('a')).rejects.toThrow('no handler');
  });
});

describe('Bridge events', () => {
  it('calls the handler with the payload only, and listens through the event plug-in', () => {
    const { t, bridge } = setup();
    const h = vi.fn();
    bridge.listen('session-data', h);
    expect(t.last('plugin:event|listen')?.args).toMatchObject({ event: 'session-data' });
    t.sink.event('session-data', { id: 's1', data: 'x' });
    t.sink.event('session-exit', { id: 's1' });
    expect(h).toHaveBeenCalledTimes(1);
    expect(h).toHaveBeenCalledWith({ id: 's1', data: 'x' });
  });

  it('unsubscribe after confirmation unlistens with the confirmed id', async () => {
    const { t, bridge } = setup();
    const h = vi.fn();
    const off = bridge.listen('tunnel-status', h);
    t.reply('plugin:event|listen', true, 41);
    await tick();
    off();
    expect(t.last('plugin:event|unlisten')?.args).toEqual({ event: 'tunnel-status', eventId: 41 });
    t.sink.event('tunnel-status', {});
    expect(h).not.toHaveBeenCalled();
  });

  it('unsubscribe before confirmation stops the handler at once and unlistens once confirmed', async () => {
    const { t, bridge } = setup();
    const h = vi.fn();
    const off = bridge.listen('docker-logs', h);
    off();
    t.sink.event('docker-logs', { chunk: 'late' });
    expect(h).not.toHaveBeenCalled();
    expect(t.last('plugin:event|unlisten')).toBeUndefined();
    t.reply('plugin:event|listen', true, 7);
    await tick();
    expect(t.last('plugin:event|unlisten')?.args).toEqual({ event: 'docker-logs', eventId: 7 });
  });

  it('calling unsubscribe twice unlistens once', async () => {
    const { t, bridge } = setup();
    const off = bridge.listen('e', () => {});
    t.reply('plugin:event|listen', true, 3);
    await tick();
    off();
    off();
    expect(t.sent.filter((c) => c.cmd === 'plugin:event|unlisten')).toHaveLength(1);
  });

  it('keeps the handler when the host refuses the listen, since events reach every window', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { t, bridge } = setup();
    const h = vi.fn();
    bridge.listen('e', h);
    t.reply('plugin:event|listen', false, 'Command plugin:event|listen not allowed by ACL');
    await tick();
    t.sink.event('e', 1);
    expect(h).toHaveBeenCalledWith(1);
    warn.mockRestore();
  });

  it('one throwing handler does not keep the others from the event', () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { t, bridge } = setup();
    const second = vi.fn();
    bridge.listen('e', () => {
      throw new Error('x');
    });
    bridge.listen('e', second);
    t.sink.event('e', 'p');
    expect(second).toHaveBeenCalledWith('p');
    err.mockRestore();
  });

  it('emit goes through the event plug-in', () => {
    const { t, bridge } = setup();
    void bridge.emit('vornik-dock-detach', { label: 'sftp-1' });
    expect(t.last('plugin:event|emit')?.args).toEqual({ event: 'vornik-dock-detach', payload: { label: 'sftp-1' } });
  });
});

describe('Bridge channels', () => {
  it('passes the channel as its marker and routes frames by channel id in order', () => {
    const { t, bridge } = setup();
    const got: number[] = [];
    const other: number[] = [];
    const ch = bridge.channel((m) => got.push(m[0]));
    const ch2 = bridge.channel((m) => other.push(m[0]));
    void bridge.invoke('vnc_open', { sessionId: 's', onFrame: ch });
    expect(t.sent[0].args.onFrame).toBe(`__CHANNEL__:${ch.id}`);
    expect(t.watched.has(ch.id)).toBe(true);
    t.sink.frame(ch.id, 1, new Uint8Array([1]));
    t.sink.frame(ch2.id, 0, new Uint8Array([50]));
    t.sink.frame(ch.id, 0, new Uint8Array([0]));
    expect(got).toEqual([0, 1]);
    expect(other).toEqual([50]);
  });

  it('a channel closed by the host is no longer watched', () => {
    const { t, bridge } = setup();
    const ch = bridge.channel(() => {});
    t.sink.channelClosed(ch.id);
    expect(ch.isClosed).toBe(true);
    expect(t.watched.has(ch.id)).toBe(false);
  });

  it('gives every channel a fresh positive id', () => {
    const { bridge } = setup();
    const ids = [bridge.channel(() => {}), bridge.channel(() => {}), bridge.channel(() => {})].map((c) => c.id);
    expect(new Set(ids).size).toBe(3);
    expect(ids.every((i) => i > 0)).toBe(true);
  });
});
