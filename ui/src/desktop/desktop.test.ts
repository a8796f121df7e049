import { describe, expect, it } from 'vitest';
import { decodeFrame } from './frames';
import { isPasteChord, skipRepeat, vncButtons, vncKeysym, vncWheelMask } from './input';
import { placement, toRemote } from './present';
import { vncTargets } from './setup';

const header = (kind: number, x: number, y: number, w: number, h: number) => [kind, x >> 8, x & 255, y >> 8, y & 255, w >> 8, w & 255, h >> 8, h & 255];

describe('decodeFrame', () => {
  it.each([
    ['short', [1, 0, 0], null],
    ['unknown kind', [8, ...header(8, 0, 0, 0, 0).slice(1)], null],
    ['resize', header(1, 0, 0, 1280, 800), { kind: 'resize', width: 1280, height: 800 }],
    ['bell', header(6, 0, 0, 0, 0), { kind: 'bell' }],
    ['copy of 12 bytes', [...header(4, 1, 2, 3, 4), 0, 5, 0], null],
    ['copy', [...header(4, 1, 2, 3, 4), 0, 5, 1, 0], { kind: 'copy', x: 1, y: 2, width: 3, height: 4, srcX: 5, srcY: 256 }],
    ['raw one byte short', [...header(2, 0, 0, 1, 2), 1, 2, 3, 4, 5, 6, 7], null],
    ['closed asking for a password', [...header(9, 1, 0, 0, 0), 0x6f, 0x6b], { kind: 'closed', reason: 'ok', needsPassword: true, blacklisted: false }],
    ['text', [...header(7, 0, 0, 0, 0), 0xd0, 0xb9], { kind: 'text', text: 'й' }],
    [
      'a changed server key',
      [...header(10, 1, 0, 0, 0), ...new TextEncoder().encode('{"host":"rdp h:3389 via s:22","fingerprint":"SHA256:b","previous":"SHA256:a"}')],
      { kind: 'serverKey', host: 'rdp h:3389 via s:22', fingerprint: 'SHA256:b', previous: 'SHA256:a' },
    ],
    ['a server key that is no JSON', [...header(10, 1, 0, 0, 0), 0x7b], null],
    ['a server key without its fields', [...header(10, 1, 0, 0, 0), ...new TextEncoder().encode('{"host":"h"}')], null],
  ])('%s', (_name, bytes, expected) => {
    expect(decodeFrame(bytes)).toEqual(expected);
  });

  it('reads a typed-array view by its own bytes only', () => {
    const buf = new Uint8Array([99, ...header(2, 3, 4, 1, 1), 10, 20, 30, 255, 77]);
    const f = decodeFrame(buf.subarray(1, 14));
    expect(f).toMatchObject({ kind: 'raw', x: 3, y: 4, width: 1, height: 1 });
    expect(f && 'pixels' in f ? [...f.pixels] : []).toEqual([10, 20, 30, 255]);
    expect(decodeFrame(buf.buffer.slice(1, 14))).toMatchObject({ kind: 'raw' });
  });
});

describe('VNC keys', () => {
  it.each([
    ['F1', 'F1', 0xffbe], ['F24', 'F24', 0xffbe + 23], ['Backspace', 'Backspace', 0xff08], ['Enter', 'Enter', 0xff0d],
    ['Escape', 'Escape', 0xff1b], ['ArrowLeft', 'ArrowLeft', 0xff51], ['Delete', 'Delete', 0xffff],
    ['Shift', 'ShiftLeft', 0xffe1], ['Control', 'ControlLeft', 0xffe3], ['Alt', 'AltLeft', 0xffe9], ['Meta', 'MetaLeft', 0xffeb],
    [' ', 'Space', 32], ['a', 'KeyA', 0x61], ['а', 'KeyF', 0x6c1], ['я', 'KeyZ', 0x6d1], ['А', 'KeyF', 0x6e1], ['Ё', 'Backquote', 0x6b3],
    ['é', 'Quote', 0xe9], ['€', 'KeyE', 0x1000000 + 0x20ac], ['Dead', 'Quote', null], ['Unidentified', '', null],
  ])('%s (%s) -> %s', (key, code, sym) => {
    expect(vncKeysym(key, code)).toBe(sym);
  });

  it('repeats, paste chords, buttons and the wheel', () => {
    expect(skipRepeat('Shift', true)).toBe(true);
    expect(skipRepeat('a', true)).toBe(false);
    expect(skipRepeat('Shift', false)).toBe(false);
    expect([isPasteChord('v', true, false), isPasteChord('М', false, true), isPasteChord('v', false, false)]).toEqual([true, true, false]);
    expect([1, 2, 4, 7, 0].map(vncButtons)).toEqual([1, 4, 2, 7, 0]);
    expect([vncWheelMask(0, -1), vncWheelMask(0, 3), vncWheelMask(-1, 0), vncWheelMask(2, 1), vncWheelMask(0, 0)]).toEqual([8, 16, 32, 80, 0]);
  });
});

describe('presenting', () => {
  it.each([
    // view w, h, ratio, remote w, h, fit -> scale, offsets
    [1000, 500, 1, 1000, 1000, true, 0.5, 250, 0],
    [800, 600, 2, 800, 600, true, 2, 0, 0],
    [800, 600, 2, 400, 300, false, 2, 400, 300],
  ])('%ix%i at %s for %ix%i fit %s', (vw, vh, r, rw, rh, fit, scale, ox, oy) => {
    expect(placement(vw, vh, r, rw, rh, fit)).toEqual({ scale, offsetX: ox, offsetY: oy });
  });

  it('maps the pointer back and drops positions off the screen', () => {
    const p = placement(1000, 500, 1, 1000, 1000, true);
    expect(toRemote(p, 1, 250, 0, 1000, 1000)).toEqual({ x: 0, y: 0 });
    expect(toRemote(p, 1, 500, 250, 1000, 1000)).toEqual({ x: 500, y: 500 });
    expect(toRemote(p, 1, 100, 100, 1000, 1000)).toBeNull();
  });
});

import { RemoteClipboardGuard } from './clipboard';

describe('remote clipboard', () => {
  it('takes a focused, bounded text at most every 500 ms', () => {
    let t = 1000;
    const g = new RemoteClipboardGuard(() => t);
    expect(g.accept('a', false)).toBeNull();
    expect(g.accept('', true)).toBeNull();
    expect(g.accept('x'.repeat(65537), true)).toBeNull();
    expect(g.accept('a', true)).toBe('a');
    t += 499;
    expect(g.accept('b', true)).toBeNull();
    t += 1;
    expect(g.accept('c', true)).toBe('c');
  });
});

describe('vncTargets', () => {
  it.each<[string, string[], Array<[string, number]>]>([
    ['nothing listens', [], []],
    ['one display on loopback, both families', ['127.0.0.1:5901', '[::1]:5901'], [['127.0.0.1', 5901]]],
    ['two displays', ['0.0.0.0:5900', '127.0.0.1:5902', '[::]:5900'], [['127.0.0.1', 5900], ['127.0.0.1', 5902]]],
    ['IPv6 only', ['[::]:5903'], [['::1', 5903]]],
    ['one address of the server', ['10.1.2.3:5904'], [['10.1.2.3', 5904]]],
    ['a line that names no port', ['garbage', '127.0.0.1:x'], []],
  ])('%s', (_name, listening, expected) => {
    expect(vncTargets({ listening }).map((t) => [t.host, t.port])).toEqual(expected);
  });
});
