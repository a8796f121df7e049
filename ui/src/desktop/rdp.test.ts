import { describe, expect, it } from 'vitest';
import {
  FrameNotes,
  RdpInputCoalescer,
  RdpMetrics,
  ResizeFollower,
  captureTitle,
  captureWanted,
  formFromSettings,
  openOptions,
  profileNote,
  quantile,
  rdpKeyAction,
  rdpScanCode,
  rdpStatus,
  resolutionLabel,
  resolutionSize,
  settingsPatch,
  wheelAmount,
  type Timers,
} from './rdp';

describe('scan codes', () => {
  it.each([
    ['Escape', 1], ['Digit1', 2], ['Digit9', 10], ['Digit0', 11], ['KeyQ', 16], ['KeyA', 30], ['KeyZ', 44], ['Space', 57],
    ['F1', 59], ['F10', 68], ['F11', 87], ['F12', 88], ['IntlBackslash', 86], ['Numpad7', 71], ['NumpadDecimal', 83],
    ['NumpadEnter', 0xe01c], ['ControlRight', 0xe01d], ['NumpadDivide', 0xe035], ['AltRight', 0xe038], ['Home', 0xe047],
    ['ArrowUp', 0xe048], ['PageUp', 0xe049], ['ArrowLeft', 0xe04b], ['ArrowRight', 0xe04d], ['End', 0xe04f],
    ['ArrowDown', 0xe050], ['PageDown', 0xe051], ['Insert', 0xe052], ['Delete', 0xe053], ['MetaLeft', 0xe05b],
    ['MetaRight', 0xe05c], ['ContextMenu', 0xe05d], ['F13', null], ['', null], ['Unidentified', null],
  ])('%s -> %s', (code, want) => {
    expect(rdpScanCode(code)).toBe(want);
  });
});

const key = (code: string, o: Partial<{ key: string; repeat: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }> = {}) => ({
  code,
  key: o.key ?? code,
  repeat: o.repeat ?? false,
  ctrlKey: o.ctrlKey ?? false,
  altKey: o.altKey ?? false,
  metaKey: o.metaKey ?? false,
});

describe('which keys go to the server', () => {
  it.each([
    // event, down, capture setting, held -> sent, consumed
    ['a letter', key('KeyA', { key: 'a' }), true, false, [], 30, true],
    ['Ctrl+C with capture off stays here', key('KeyC', { key: 'c', ctrlKey: true }), true, false, [29], null, false],
    ['Ctrl+C with capture on', key('KeyC', { key: 'c', ctrlKey: true }), true, true, [29], 46, true],
    ['Control itself with capture off', key('ControlLeft', { key: 'Control', ctrlKey: true }), true, false, [], 29, true],
    ['Tab with capture off stays here', key('Tab', { key: 'Tab' }), true, false, [], null, false],
    ['F5 with capture off stays here', key('F5'), true, false, [], null, false],
    ['F5 already held remotely', key('F5'), true, false, [63], 63, true],
    ['Alt+Tab with capture on', key('Tab', { key: 'Tab', altKey: true }), true, true, [56], 15, true],
    ['a repeated Shift', key('ShiftLeft', { key: 'Shift', repeat: true }), true, true, [42], null, true],
    ['a repeated letter', key('KeyA', { key: 'a', repeat: true }), true, true, [30], 30, true],
    ['release of a held key', key('KeyA', { key: 'a' }), false, true, [30], 30, true],
    ['release of a key that went nowhere', key('KeyC', { key: 'c' }), false, false, [], null, false],
    ['a key without a code', key('Unidentified'), true, true, [], null, false],
  ])('%s', (_n, e, down, capture, held, sent, consumed) => {
    expect(rdpKeyAction(e, down as boolean, capture as boolean, new Set(held as number[]))).toEqual({ send: sent, consume: consumed });
  });
});

describe('wheel and pointer', () => {
  it.each([
    [1, 1, -120], [-1, 1, 120], [1, 2, -240], [53, 0, -53], [0.2, 0, -1], [-0.2, 0, 1], [0, 0, 0],
  ])('delta %s mode %s -> %s', (d, m, want) => {
    expect(wheelAmount(d, m)).toBe(want);
  });

  it('coalesces moves and wheel steps per frame; buttons send the pending move first', () => {
    const sent: string[] = [];
    const c = new RdpInputCoalescer({ pointer: (x, y, b) => sent.push(`p ${x} ${y} ${b}`), wheel: (v, d) => sent.push(`w ${v ? 1 : 0} ${d}`) });
    c.moved(1, 1, 0);
    c.moved(5, 6, 8 | 1);
    c.button(5, 6, 1);
    c.moved(7, 7, 1);
    c.wheel(0, 3, 1);
    c.wheel(0, 3, 1);
    c.wheel(-1, 0, 0);
    expect(c.pending).toBe(true);
    c.frame();
    c.frame();
    expect(c.pending).toBe(false);
    expect(sent).toEqual(['p 5 6 1', 'p 5 6 1', 'p 7 7 1', 'w 1 -256', 'w 0 1']);
  });
});

class FakeTimers implements Timers {
  fns = new Map<number, () => void>();
  n = 0;
  set(fn: () => void): unknown {
    this.fns.set(++this.n, fn);
    return this.n;
  }
  clear(h: unknown): void {
    this.fns.delete(h as number);
  }
  fire(): void {
    const all = [...this.fns.values()];
    this.fns.clear();
    all.forEach((f) => f());
  }
}

describe('following the view size', () => {
  it.each([
    ['5 px both ways', [[1005, 705]], []],
    ['10 px wider', [[1010, 700]], ['1010x700']],
    ['too small', [[199, 700]], []],
    ['only the last of a burst', [[1100, 700], [1200, 800], [1300.7, 900.2]], ['1300x900']],
  ])('%s', (_n, sizes, want) => {
    const t = new FakeTimers();
    const sent: string[] = [];
    const f = new ResizeFollower({ width: 1000, height: 700 }, (w, h) => sent.push(`${w}x${h}`), t);
    for (const [w, h] of sizes as number[][]) f.changed(w, h);
    t.fire();
    expect(sent).toEqual(want);
  });
});

describe('keyboard capture', () => {
  const base = { platform: 'windows', host: 'devhost', setting: true, live: true, viewFocused: true, windowActive: true };
  it.each([
    ['Windows', {}, true],
    ['the GTK program on Linux', { platform: 'linux', host: 'gtk' }, true],
    ['a browser on Linux', { platform: 'linux', host: 'devhost' }, false],
    ['setting off', { setting: false }, false],
    ['setting unset', { setting: undefined }, true],
    ['not live', { live: false }, false],
    ['view not focused', { viewFocused: false }, false],
    ['window inactive', { windowActive: false }, false],
  ])('%s', (_n, change, want) => {
    expect(captureWanted({ ...base, ...change })).toBe(want);
  });

  it('titles the toggle by its state', () => {
    expect(captureTitle(true, true)).toMatch(/^Сочетания клавиш, включая Win и Alt\+Tab, уходят в RDP/);
    expect(captureTitle(false, true)).toBe('Сочетания клавиш уходят в RDP');
    expect(captureTitle(false, false)).toBe('Сочетания остаются Vornik');
  });
});

describe('the connection form', () => {
  it('takes its defaults and the settings', () => {
    expect(formFromSettings(undefined)).toMatchObject({ colorDepth: 16, networkProfile: 'vpn', economy: true, captureShortcuts: true, autologon: true, resolution: 'auto' });
    expect(formFromSettings({ rdpColorDepth: 32, rdpNetworkProfile: 'lan', rdpEconomy: false, rdpCaptureShortcuts: false })).toMatchObject({
      colorDepth: 32, networkProfile: 'lan', economy: false, captureShortcuts: false,
    });
    expect(formFromSettings({ rdpColorDepth: 8, rdpNetworkProfile: 'x' })).toMatchObject({ colorDepth: 16, networkProfile: 'vpn' });
    expect(settingsPatch({ colorDepth: 24, user: 'u' } as never)).toEqual({ rdpColorDepth: 24 });
  });

  it('builds the open request without host, port or an empty domain', () => {
    const f = { ...formFromSettings({}), user: 'ivan', password: 'pw' };
    expect(openOptions(f, 1010, 700)).toEqual({ user: 'ivan', password: 'pw', width: 1010, height: 700, colorDepth: 16, economy: true, autologon: true, networkProfile: 'vpn' });
    expect(openOptions({ ...f, domain: 'CORP' }, 1, 2)).toMatchObject({ domain: 'CORP' });
    expect(openOptions({ ...f, port: '3390' }, 1, 2)).toMatchObject({ port: 3390 });
    for (const port of ['3389', '', '0', '65536', '33 89', '-1']) expect(openOptions({ ...f, port }, 1, 2)).not.toHaveProperty('port');
    expect(profileNote(f, 1010, 700)).toBe('профиль {"resolution":"auto","width":1010,"height":700,"depth":16,"economy":true,"autologon":true,"networkProfile":"vpn"}');
  });

  it.each([
    ['auto', 1010.9, 700.2, 'По размеру окна', 1010, 700],
    ['1366x768', 10, 10, '1366 × 768', 1366, 768],
  ])('%s', (r, vw, vh, label, w, h) => {
    expect(resolutionLabel(r)).toBe(label);
    expect(resolutionSize(r, vw, vh)).toEqual({ width: w, height: h });
  });

  it('shows the state beside the title', () => {
    expect([rdpStatus('connecting', 0, 0), rdpStatus('live', 1280, 800), rdpStatus('closed', 1, 1), rdpStatus('form', 0, 0)]).toEqual([
      'подключение…', '1280×800', 'нет связи', '',
    ]);
  });
});

describe('diagnostic notes', () => {
  it('notes the first message of each kind and the unreadable ones', () => {
    const n = new FrameNotes();
    expect(n.first(1, { kind: 'resize', width: 1, height: 1 })).toBe('кадр 1: впервые вид «resize»');
    expect(n.first(2, { kind: 'raw', x: 3, y: 4, width: 64, height: 32, pixels: new Uint8ClampedArray() })).toBe('кадр 2: впервые вид «raw» 64×32 в 3,4');
    expect(n.first(3, { kind: 'raw', x: 0, y: 0, width: 1, height: 1, pixels: new Uint8ClampedArray() })).toBeNull();
    expect(FrameNotes.undecodable(4, 16)).toBe('кадр 4: не разобрался, 16 Б');
    expect(FrameNotes.noCanvas(5)).toBe('кадр 5: холста ещё нет, рисовать некуда');
  });

  it.each([
    [[], 0.5, 0], [[3, 1, 2], 0.5, 2], [[1, 2, 3, 4], 0.5, 2], [[...Array(100).keys()], 0.95, 94], [[0.12345], 0.95, 0.123],
  ])('quantile of %j at %s', (s, q, want) => {
    expect(quantile(s as number[], q)).toBe(want);
  });

  it('writes the metrics once per interval and on demand', () => {
    let t = 0;
    const m = new RdpMetrics(() => t);
    m.message(1048576);
    m.message(1048576);
    m.raw(1000, 500);
    m.decoded(2);
    m.drawn(1);
    m.presented(4);
    t = 4999;
    expect(m.take(true)).toBeNull();
    t = 5000;
    const note = m.take(true)!;
    expect(note.startsWith('метрики UI ')).toBe(true);
    expect(JSON.parse(note.slice('метрики UI '.length))).toEqual({
      intervalMs: 5000, frames: 2, fps: 0.4, ipcMiBps: 0.4, rawFrames: 1, rawMegapixels: 0.5, presents: 1,
      decodeP50Ms: 2, decodeP95Ms: 2, drawP50Ms: 1, drawP95Ms: 1, presentP50Ms: 4, presentP95Ms: 4, shown: true,
    });
    t = 5001;
    expect(JSON.parse(m.take(false, true)!.slice(11))).toMatchObject({ intervalMs: 1, frames: 0, shown: false });
  });
});

import { rdpSetupNotes } from './setup';

describe('RDP setup notes', () => {
  const always = 'Вход по учётной записи сервера, отдельного пароля нет.';
  it.each([
    ['nothing detected yet', null, []],
    ['a Linux server on loopback', { listening: ['127.0.0.1:3389'] }, [always]],
    ['a Linux server on every address', { listening: ['0.0.0.0:3389'] }, [expect.stringMatching(/^Рабочий стол слушает все адреса/), always]],
    [
      'Windows, firewall closed, NLA off, no rights',
      { windows: true, firewall: 'off', nla: false, canStart: false, listening: [] },
      [expect.stringMatching(/^Межсетевой экран закрыт/), expect.stringMatching(/^Проверка подлинности/), 'Чтобы включить, нужны права администратора на сервере.', always],
    ],
    ['Windows listening on [::]', { windows: true, firewall: 'on', nla: true, canStart: false, listening: ['[::]:3389'] }, [expect.stringMatching(/все адреса/), always]],
  ])('%s', (_n, d, want) => {
    expect(rdpSetupNotes(d as never)).toEqual(want);
  });
});
