import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pingColour, pingText, startPing } from './ping';
import { statusLine } from './status_line';
import type { Leaf } from '../tabs/tree';
import type { Tab } from '../tabs/model';

describe('response time colours', () => {
  it.each<[number | null, string]>([
    [79, '#9ece6a'],
    [80, '#e0af68'],
    [150, '#e0af68'],
    [199, '#e0af68'],
    [200, '#f7768e'],
    [null, '#565f89'],
  ])('%s ms → %s', (ms, colour) => {
    expect(pingColour(ms)).toBe(colour);
  });

  it('shows milliseconds or "нет ответа"', () => {
    expect([pingText(150), pingText(null)]).toEqual(['150 мс', 'нет ответа']);
  });
});

describe('ping cadence', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function rig(answers: (number | null | Error)[]) {
    let hidden = false;
    let vis: (() => void) | null = null;
    const shown: (number | null)[] = [];
    let calls = 0;
    const stop = startPing({
      ping: () => {
        const a = calls < answers.length ? answers[calls] : 5;
        calls += 1;
        return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
      },
      hidden: () => hidden,
      onVisibility: (fn) => {
        vis = fn;
        return () => (vis = null);
      },
      timers: { set: (f, ms) => setTimeout(f, ms), clear: (h) => clearTimeout(h as number) },
      show: (v) => shown.push(v),
    });
    return {
      shown,
      calls: () => calls,
      stop,
      setHidden: (h: boolean) => {
        hidden = h;
        vis?.();
      },
    };
  }

  it('asks at once, then 5 s after an answer', async () => {
    const r = rig([150, 40]);
    expect(r.calls()).toBe(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.shown).toEqual([150]);
    await vi.advanceTimersByTimeAsync(4999);
    expect(r.calls()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.calls()).toBe(2);
    r.stop();
  });

  it('a silent server shows "нет ответа" and is asked again after 15 s; so is a failure', async () => {
    const r = rig([null, new Error('x'), 1]);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.shown).toEqual([null]);
    await vi.advanceTimersByTimeAsync(14999);
    expect(r.calls()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.calls()).toBe(2);
    await vi.advanceTimersByTimeAsync(15000);
    expect(r.calls()).toBe(3);
    expect(r.shown).toEqual([null, null, 1]);
    r.stop();
  });

  it('a hidden page puts the try off; becoming visible asks at once', async () => {
    const r = rig([10, 10, 10]);
    await vi.advanceTimersByTimeAsync(0);
    r.setHidden(true);
    await vi.advanceTimersByTimeAsync(60000);
    expect(r.calls()).toBe(1);
    r.setHidden(false);
    expect(r.calls()).toBe(2);
    r.stop();
    await vi.advanceTimersByTimeAsync(60000);
    expect(r.calls()).toBe(2);
  });
});

const leaf = (over: Partial<Leaf>): Leaf => ({ type: 'leaf', id: 'p', kind: 'ssh', title: 'T', status: 'connected', gen: 0, ...over });
const tab = (over: Partial<Tab> = {}): Tab => ({ key: 'k', title: 't', kind: 'terminal', sftpOpen: false, workspace: 'terminal', ...over });

describe('status line', () => {
  it('an SSH pane names user@host:port, or its title without a server', () => {
    const l = statusLine(tab(), leaf({ sessionId: 's' }), { host: 'h', username: 'u', port: 2222 });
    expect(l).toMatchObject({ kind: 'pane', target: 'u@h:2222', ssh: true });
    expect(statusLine(tab(), leaf({}), undefined)).toMatchObject({ target: 'T' });
  });

  it('a serial pane offers BREAK only while the line is connected', () => {
    const server = { serial: { port: '/dev/ttyUSB0', baudRate: 115200 } };
    const on = statusLine(tab(), leaf({ kind: 'serial', sessionId: 's' }), server);
    expect(on).toMatchObject({ target: '/dev/ttyUSB0 · 115200 бод' });
    expect(on.kind === 'pane' && on.buttons.map((b) => b.label)).toEqual(['BREAK']);
    const off = statusLine(tab(), leaf({ kind: 'serial', status: 'closed', sessionId: 's' }), server);
    expect(off.kind === 'pane' && off.buttons).toEqual([]);
    expect(statusLine(tab(), leaf({ kind: 'serial' }), undefined)).toMatchObject({ target: 'COM-порт' });
  });

  it('a connected telnet pane offers its three line commands', () => {
    const l = statusLine(tab(), leaf({ kind: 'telnet', sessionId: 's' }), { host: 'sw', port: 23 });
    expect(l).toMatchObject({ target: 'telnet sw:23' });
    expect(l.kind === 'pane' && l.buttons.map((b) => b.action)).toEqual([
      { kind: 'telnet', name: 'interrupt' },
      { kind: 'telnet', name: 'are-you-there' },
      { kind: 'telnet', name: 'break' },
    ]);
  });

  it('the message follows in the error and reconnecting states only', () => {
    expect(statusLine(tab(), leaf({ status: 'error', statusMsg: 'boom' }), undefined)).toMatchObject({ message: 'boom' });
    expect(statusLine(tab(), leaf({ status: 'closed', statusMsg: 'boom' }), undefined)).not.toHaveProperty('message');
  });

  it('editor, tools and no pane have their own lines', () => {
    expect(statusLine(tab({ kind: 'editor', editor: { sessionId: 's', remotePath: '/etc/x' }, dirty: true }), undefined, undefined)).toEqual({
      kind: 'editor',
      path: '/etc/x',
      dirty: true,
    });
    expect(statusLine(tab({ kind: 'tools' }), undefined, undefined)).toEqual({ kind: 'tools' });
    expect(statusLine(undefined, undefined, undefined)).toEqual({ kind: 'none' });
  });
});
