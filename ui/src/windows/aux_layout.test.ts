import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AuxLayout } from './aux_layout';
import type { AuxRecord } from './labels';

const sftp = (serverId: string, x = 0): AuxRecord => ({ kind: 'sftp', serverId, name: 'n', x, y: 0, w: 480, h: 720 });
const logs = (serverId: string, containerId: string): AuxRecord => ({ kind: 'dockerLogs', serverId, containerId, name: 'c', x: 0, y: 0, w: 800, h: 560 });

function setup() {
  const save = vi.fn(async () => null);
  const aux = new AuxLayout({ save, setTimer: (f, ms) => setTimeout(f, ms), clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) });
  return { save, aux };
}

describe('AuxLayout', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('with restoreAuxOnStart off nothing is ever written', async () => {
    const { save, aux } = setup();
    aux.load({ windows: [] });
    aux.put('sftp-1', sftp('v1'));
    aux.geometry('sftp-1', { x: 5, y: 5, w: 1, h: 1 });
    aux.destroyed('sftp-1');
    await vi.advanceTimersByTimeAsync(2000);
    expect(save).not.toHaveBeenCalled();
  });

  it('nothing is written before the saved set was loaded', async () => {
    const { save, aux } = setup();
    aux.setEnabled(true);
    aux.put('sftp-1', sftp('v1'));
    await vi.advanceTimersByTimeAsync(2000);
    expect(save).not.toHaveBeenCalled();
  });

  it('saves 400 ms after the last of several changes', async () => {
    const { save, aux } = setup();
    aux.load(null);
    aux.setEnabled(true);
    save.mockClear();
    aux.put('sftp-1', sftp('v1'));
    await vi.advanceTimersByTimeAsync(300);
    aux.geometry('sftp-1', { x: 10, y: 20, w: 500, h: 700 });
    await vi.advanceTimersByTimeAsync(399);
    expect(save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(save.mock.calls).toEqual([[{ windows: [{ ...sftp('v1'), x: 10, y: 20, w: 500, h: 700 }] }]]);
  });

  it('switching the setting on saves at once', () => {
    const { save, aux } = setup();
    aux.load({ windows: [sftp('v1')] });
    aux.setEnabled(true);
    expect(save).toHaveBeenCalledWith({ windows: [sftp('v1')] });
  });

  it('keeps one file manager per server and one log window per container', () => {
    const { aux } = setup();
    aux.load(null);
    aux.put('sftp-a', sftp('v1', 1));
    aux.put('sftp-b', sftp('v1', 2));
    aux.put('docker-logs-a', logs('v1', 'c1'));
    aux.put('docker-logs-b', logs('v1', 'c2'));
    expect(aux.list().map((r) => [r.kind, r.x, r.containerId])).toEqual([
      ['sftp', 2, undefined],
      ['dockerLogs', 0, 'c1'],
      ['dockerLogs', 0, 'c2'],
    ]);
  });

  it('reopens each remembered window once per run, again after a failed reopening', () => {
    const { aux } = setup();
    aux.load({ windows: [sftp('v1'), logs('v1', 'c1'), sftp('v2'), { kind: 'other', serverId: 'x' }] });
    const first = aux.takeForServer('v1');
    expect(first).toHaveLength(2);
    expect(aux.takeForServer('v1')).toEqual([]);
    aux.reopenFailed(first[1]);
    expect(aux.takeForServer('v1')).toEqual([first[1]]);
    expect(aux.takeForServer('v3')).toEqual([]);
  });
});
