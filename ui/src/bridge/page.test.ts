import { describe, expect, it, vi } from 'vitest';
import { installPageHandlers, UNHANDLED_PREFIX } from './page';

function target() {
  const map = new Map<string, (ev: never) => void>();
  return {
    map,
    addEventListener: (type: string, l: (ev: never) => void) => void map.set(type, l),
    fire(type: string, ev: object) {
      (map.get(type) as (e: object) => void)(ev);
    },
  };
}

describe('page-wide handlers', () => {
  it('suppresses the browser context menu', () => {
    const t = target();
    installPageHandlers(t, () => {});
    const ev = { preventDefault: vi.fn() };
    t.fire('contextmenu', ev);
    expect(ev.preventDefault).toHaveBeenCalled();
  });

  it.each<[unknown, string]>([
    ['Сбой', 'Сбой'],
    [{ code: 1 }, '{"code":1}'],
    [undefined, 'Неизвестная ошибка'],
  ])('writes an unhandled rejection of %j with its error text and marks it handled', (reason, text) => {
    const t = target();
    const log = vi.fn();
    installPageHandlers(t, log);
    const ev = { reason, preventDefault: vi.fn() };
    t.fire('unhandledrejection', ev);
    expect(log).toHaveBeenCalledWith(UNHANDLED_PREFIX, text);
    expect(UNHANDLED_PREFIX).toBe('[vornik] необработанный отказ промиса:');
    expect(ev.preventDefault).toHaveBeenCalled();
  });
});
