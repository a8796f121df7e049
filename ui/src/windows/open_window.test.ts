import { describe, expect, it, vi } from 'vitest';
import { windowCommands } from './framework';
import { tabWindow } from './labels';
import { openDetached, type OpenEnv } from './open_window';

function env(existing: string[], settings: unknown = {}) {
  const calls: Array<{ cmd: string; args: any }> = [];
  const listeners = new Map<string, (p: unknown) => void>();
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    switch (cmd) {
      case 'plugin:window|get_all_windows':
        return existing;
      case 'settings_get':
        return settings;
      case 'plugin:webview|create_webview_window':
        queueMicrotask(() => listeners.get('window:created')?.({ label: (args.options as any).label }));
        return null;
      case 'plugin:window|inner_position':
        return { x: 10, y: 40 };
      case 'plugin:window|outer_position':
        return { x: 8, y: 10 };
      case 'plugin:window|inner_size':
        return { width: 980, height: 640 };
      default:
        return null;
    }
  }) as unknown as OpenEnv['invoke'];
  const e: OpenEnv = {
    invoke,
    cmds: windowCommands(invoke),
    pageUrl: 'vornik://localhost/index.html#x',
    listen: (ev, h) => {
      listeners.set(ev, h);
      return () => listeners.delete(ev);
    },
    sleep: vi.fn(async () => {}),
  };
  return { e, calls };
}

const spec = tabWindow({ sessionId: 's 1', serverId: 'v', title: 'prod', workspace: '', sftpOpen: false, kind: 'ssh' });

describe('openDetached', () => {
  it('creates a frameless, focused window kept out of the taskbar by default, then raises the group', async () => {
    const { e, calls } = env([]);
    await openDetached(e, spec);
    const create = calls.find((c) => c.cmd === 'plugin:webview|create_webview_window')!;
    expect(create.args.options).toEqual({
      label: 'tab-s1',
      url: 'vornik://localhost/index.html?detachedTab=1&sessionId=s+1&serverId=v&title=prod&workspace=&sftpOpen=0&kind=ssh',
      title: 'prod',
      width: 980,
      height: 640,
      minWidth: 520,
      minHeight: 360,
      resizable: true,
      focus: true,
      decorations: false,
      shadow: false,
      dragDropEnabled: false,
      skipTaskbar: true,
    });
    expect(calls.at(-1)).toEqual({ cmd: 'windows_raise_group', args: { focused: 'tab-s1' } });
    expect(calls.some((c) => c.cmd === 'plugin:window|close')).toBe(false);
  });

  it('closes a window of the same label first and waits 80 ms', async () => {
    const { e, calls } = env(['main', 'tab-s1']);
    await openDetached(e, spec);
    const close = calls.findIndex((c) => c.cmd === 'plugin:window|close');
    const create = calls.findIndex((c) => c.cmd === 'plugin:webview|create_webview_window');
    expect(calls[close].args).toEqual({ label: 'tab-s1' });
    expect(close).toBeLessThan(create);
    expect(e.sleep).toHaveBeenCalledWith(80);
  });

  it('shows the window in the taskbar when auxInTaskbar is true', async () => {
    const { e, calls } = env([], { auxInTaskbar: true });
    await openDetached(e, spec);
    expect(calls.find((c) => c.cmd === 'plugin:webview|create_webview_window')!.args.options.skipTaskbar).toBe(false);
  });

  it('places the frame so that the client area lands on the given position', async () => {
    const { e, calls } = env([]);
    await openDetached(e, { ...spec, position: { x: 500, y: 300 } });
    expect(calls.find((c) => c.cmd === 'plugin:window|set_size')!.args).toEqual({ label: 'tab-s1', value: { Physical: { width: 980, height: 640 } } });
    // client is 2 px right and 30 px below the frame
    expect(calls.find((c) => c.cmd === 'plugin:window|set_position')!.args).toEqual({ label: 'tab-s1', value: { Physical: { x: 498, y: 270 } } });
  });

  it('a creation error fails the operation with its text and raises nothing', async () => {
    const { e, calls } = env([]);
    const inv = e.invoke as unknown as ReturnType<typeof vi.fn>;
    const orig = inv.getMockImplementation()!;
    inv.mockImplementation(async (cmd: string, args: any) => {
      if (cmd === 'plugin:webview|create_webview_window') throw 'Окно не создано';
      return orig(cmd, args);
    });
    await expect(openDetached(e, spec)).rejects.toBe('Окно не создано');
    expect(calls.some((c) => c.cmd === 'windows_raise_group')).toBe(false);
  });
});
