import { describe, expect, it } from 'vitest';
import type { Timers } from '../settings/store';
import {
  manualUpdateCheck,
  offerUpdate,
  OFFLINE_TEXT,
  RELEASES_PAGE,
  startAutomaticUpdateCheck,
  UP_TO_DATE_TEXT,
  updateQuestion,
  type UpdateDeps,
  type UpdateInfo,
} from './update';

const INFO: UpdateInfo = { version: '1.5.5', currentVersion: '1.5.4', body: 'Исправления', date: '2026-12-01' };

/** Timers driven by hand: `run(ms)` fires whatever is due after `ms` more milliseconds. */
function fakeTimers() {
  let now = 0;
  let next = 1;
  const due = new Map<number, { at: number; fn: () => void }>();
  const t: Timers & { run(ms: number): Promise<void>; pending(): number[] } = {
    set(fn, ms) {
      const id = next++;
      due.set(id, { at: now + ms, fn });
      return id;
    },
    clear(h) {
      due.delete(h as number);
    },
    async run(ms) {
      const end = now + ms;
      for (;;) {
        const first = [...due.entries()].sort((a, b) => a[1].at - b[1].at)[0];
        if (!first || first[1].at > end) break;
        now = first[1].at;
        due.delete(first[0]);
        first[1].fn();
        for (let i = 0; i < 10; i++) await Promise.resolve();
      }
      now = end;
    },
    pending: () => [...due.values()].map((d) => d.at - now),
  };
  return t;
}

function deps(over: Partial<UpdateDeps> = {}) {
  const log: string[] = [];
  const d: UpdateDeps = {
    check: async () => {
      log.push('check');
      return INFO;
    },
    installKind: async () => 'installer',
    downloadAndInstall: async () => {
      log.push('install');
    },
    restart: async () => {
      log.push('restart');
    },
    ask: async (text, opts) => {
      log.push(`ask:${opts.title}:${text}`);
      return true;
    },
    message: async (text, opts) => {
      log.push(`message:${opts.kind ?? 'info'}:${text}`);
    },
    copy: async (text) => {
      log.push(`copy:${text}`);
    },
    errorText: (e) => String(e),
    ...over,
  };
  return { d, log };
}

describe('update question', () => {
  it.each([
    ['notes', INFO, true, 'Доступна версия 1.5.5 (у вас 1.5.4).\n\nИсправления\n\nСкачать, установить и перезапустить приложение?'],
    ['no notes', { ...INFO, body: '' }, true, 'Доступна версия 1.5.5 (у вас 1.5.4).\n\nСкачать, установить и перезапустить приложение?'],
    ['null notes', { ...INFO, body: null }, true, 'Доступна версия 1.5.5 (у вас 1.5.4).\n\nСкачать, установить и перезапустить приложение?'],
    [
      'a package installation',
      INFO,
      false,
      'Доступна версия 1.5.5 (у вас 1.5.4).\n\nИсправления\n\nVornik установлен из пакета, поэтому обновиться на месте нельзя - скачайте новый .deb со страницы релизов.\n\nСкопировать ссылку?',
    ],
  ])('%s', (_name, info, inPlace, text) => {
    expect(updateQuestion(info as UpdateInfo, inPlace)).toBe(text);
  });

  it.each([
    ['installer', ['install', 'restart']],
    ['appimage', ['install', 'restart']],
    ['deb', [`copy:${RELEASES_PAGE}`]],
  ])('install kind %s: Yes leads to %j', async (kind, after) => {
    const { d, log } = deps({ installKind: async () => kind });
    await offerUpdate(d, INFO);
    expect(log[0]).toMatch(/^ask:Доступно обновление:Доступна версия 1\.5\.5/);
    expect(log.slice(1)).toEqual(after);
  });

  it('a failing install kind counts as a package, No does nothing, a failed install is said', async () => {
    const a = deps({ installKind: async () => Promise.reject('нет') });
    await offerUpdate(a.d, INFO);
    expect(a.log[1]).toBe(`copy:${RELEASES_PAGE}`);

    const b = deps({ ask: async () => false });
    await offerUpdate(b.d, INFO);
    expect(b.log).toEqual([]);

    const c = deps({ downloadAndInstall: async () => Promise.reject('подпись обновления не сходится') });
    await offerUpdate(c.d, INFO);
    expect(c.log.at(-1)).toBe('message:error:Ошибка установки обновления: подпись обновления не сходится');
    expect(c.log).not.toContain('restart');
  });
});

describe('manual check', () => {
  it.each([
    ['offline', true, async () => INFO, [`message:info:${OFFLINE_TEXT}`]],
    ['no update', false, async () => null, [`message:info:${UP_TO_DATE_TEXT}`]],
    ['a failed check', false, async () => Promise.reject('сервер обновлений ответил 404'), ['message:error:Не удалось проверить обновления: сервер обновлений ответил 404']],
  ])('%s', async (_name, offline, check, expected) => {
    const { d, log } = deps({ check });
    await manualUpdateCheck(d, offline as boolean);
    expect(log).toEqual(expected);
  });

  it('a found update leads to the question', async () => {
    const { d, log } = deps();
    await manualUpdateCheck(d, false);
    expect(log[0]).toBe('check');
    expect(log[1]).toMatch(/^ask:Доступно обновление:/);
    expect(log.slice(2)).toEqual(['install', 'restart']);
  });
});

describe('automatic check', () => {
  it('asks 3 s after start and stops once something is found', async () => {
    const t = fakeTimers();
    const { d, log } = deps();
    startAutomaticUpdateCheck(d, () => false, t);
    await t.run(2999);
    expect(log).toEqual([]);
    await t.run(1);
    expect(log[0]).toBe('check');
    expect(log[1]).toMatch(/^ask:/);
    expect(t.pending()).toEqual([]);
  });

  it('a failed check is tried again after 30 s and once more after 180 s, silently', async () => {
    const t = fakeTimers();
    const { d, log } = deps({
      check: async () => {
        log.push('check');
        throw new Error('нет сети');
      },
    });
    startAutomaticUpdateCheck(d, () => false, t);
    await t.run(3000);
    expect(log).toEqual(['check']);
    await t.run(29999);
    expect(log).toEqual(['check']);
    await t.run(1);
    expect(log).toEqual(['check', 'check']);
    await t.run(180000);
    expect(log).toEqual(['check', 'check', 'check']);
    await t.run(10_000_000);
    expect(log).toEqual(['check', 'check', 'check']);
  });

  it('no update ends the sequence without a word', async () => {
    const t = fakeTimers();
    const { d, log } = deps({
      check: async () => {
        log.push('check');
        return null;
      },
    });
    startAutomaticUpdateCheck(d, () => false, t);
    await t.run(1_000_000);
    expect(log).toEqual(['check']);
  });

  it('never sends a request while offline, and the window closing stops it', async () => {
    const t = fakeTimers();
    const { d, log } = deps();
    startAutomaticUpdateCheck(d, () => true, t);
    await t.run(1_000_000);
    expect(log).toEqual([]);

    const t2 = fakeTimers();
    const b = deps();
    const stop = startAutomaticUpdateCheck(b.d, () => false, t2);
    stop();
    await t2.run(1_000_000);
    expect(b.log).toEqual([]);
  });
});
