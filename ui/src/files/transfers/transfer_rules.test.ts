import { describe, expect, it } from 'vitest';
import {
  applyTransferEvent,
  chosenPaths,
  clearFinished,
  conflictQuestion,
  dragOutMoved,
  dragOutPaths,
  dragOutPress,
  droppedUploads,
  markTransfer,
  nextSpeed,
  runningCount,
  transferStateText,
  uploadNames,
  type TransferEvent,
} from './transfer_rules';

const ev = (over: Partial<TransferEvent>): TransferEvent => ({
  id: 'a',
  sessionId: 's',
  direction: 'download',
  localPath: '/l/f',
  remotePath: '/r/f',
  filename: 'f',
  size: 10000,
  transferred: 0,
  state: 'queued',
  error: null,
  ...over,
});

describe('transfer list', () => {
  it('folds events: new first, states follow, nothing after the end but a final state', () => {
    let l = applyTransferEvent([], ev({}), 0);
    l = applyTransferEvent(l, ev({ id: 'b' }), 0);
    expect(l.map((t) => t.id)).toEqual(['b', 'a']);
    l = applyTransferEvent(l, ev({ state: 'active' }), 10);
    l = applyTransferEvent(l, ev({ state: 'done', transferred: 10000 }), 20);
    l = applyTransferEvent(l, ev({ state: 'active', transferred: 5 }), 30);
    expect(l.find((t) => t.id === 'a')!.state).toBe('done');
    expect(runningCount(l)).toBe(1);
    expect(clearFinished(l).map((t) => t.id)).toEqual(['b']);
    // The user's cancel shows at once; a late progress event does not bring it back.
    l = markTransfer(l, 'b', 'canceled');
    l = applyTransferEvent(l, ev({ id: 'b', state: 'active', transferred: 7 }), 40);
    expect(l.find((t) => t.id === 'b')!.state).toBe('canceled');
  });

  it.each([
    // previous estimate, sample, new bytes, ms later, expected speed
    [0, null, 100, 0, 0],
    [0, { at: 0, bytes: 0 }, 1000, 100, 0], // under 0.2 s: no new sample
    [0, { at: 0, bytes: 0 }, 1000, 500, 2000],
    [2000, { at: 0, bytes: 0 }, 4000, 1000, 0.55 * 2000 + 0.45 * 4000],
    [2000, { at: 0, bytes: 500 }, 500, 1000, 2000], // no more bytes: unchanged
  ])('speed from %s with %o', (speed, sample, bytes, dt, want) => {
    expect(nextSpeed({ speed, sample, state: 'active' }, bytes, dt).speed).toBeCloseTo(want);
  });

  it.each([
    [{ state: 'done' }, 'готово'],
    [{ state: 'error' }, 'ошибка'],
    [{ state: 'canceled' }, 'отменено'],
    [{ state: 'queued' }, 'ожидание'],
    [{ state: 'paused' }, 'пауза'],
    [{ state: 'active', transferred: 0, size: 10000, speed: 200 }, '0 Б / 9.8 КБ'],
    [{ state: 'active', transferred: 0, size: 10000, speed: 2000 }, '0 Б / 9.8 КБ · 2.0 КБ/с · 5с'],
    [{ state: 'active', transferred: 2048, size: 0, speed: 300 }, '2.0 КБ · 300 Б/с'],
    [{ state: 'active', transferred: 0, size: 200000, speed: 2000 }, '0 Б / 195.3 КБ · 2.0 КБ/с · 1м 40с'],
    [{ state: 'active', transferred: 9500, size: 10000, speed: 1000 }, '9.3 КБ / 9.8 КБ · 1000 Б/с'],
  ] as const)('state text of %o', (t, want) => {
    expect(transferStateText({ transferred: 0, size: 0, speed: 0, ...t })).toBe(want);
  });
});

describe('upload questions and paths', () => {
  it.each([
    [[], null],
    [['a.txt'], '«a.txt» уже есть на сервере. Заменить?'],
    [['a', 'b'], 'На сервере уже есть 2 из выбранных: a, b. Заменить?'],
    [['1', '2', '3', '4', '5', '6', '7', '8', '9'], 'На сервере уже есть 9 из выбранных: 1, 2, 3, 4, 5, 6, 7, 8…. Заменить?'],
  ])('conflicts %o', (names, want) => {
    expect(conflictQuestion(names)).toBe(want);
  });

  it('names, drops and dialog answers', () => {
    expect(uploadNames(['/a/x.txt', 'C:\\d\\x.txt', '/b/dir/', '/c/y'])).toEqual(['x.txt', 'dir', 'y']);
    expect(droppedUploads(['/tmp/vornik-dnd/abc/f', '/home/u/f'])).toEqual(['/home/u/f']);
    expect(chosenPaths(null)).toEqual([]);
    expect(chosenPaths('/x')).toEqual(['/x']);
    expect(chosenPaths(['/x', '', 3])).toEqual(['/x']);
  });
});

describe('drag-out of remote entries', () => {
  const press = { button: 0, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false };
  it.each([
    [press, false, true],
    [{ ...press, button: 2 }, false, false],
    [{ ...press, ctrlKey: true }, false, false],
    [{ ...press, shiftKey: true }, false, false],
    [{ ...press, altKey: true }, false, false],
    [press, true, false],
  ])('press %o renaming %s starts tracking: %s', (e, renaming, want) => {
    expect(dragOutPress(e, renaming)).toBe(want);
  });
  it.each([
    [{ x: 5, y: 0 }, false],
    [{ x: 6, y: 0 }, true],
    [{ x: 0, y: -6 }, true],
    [{ x: -5, y: 5 }, false],
  ])('moved to %o from the press: %s', (to, want) => {
    expect(dragOutMoved({ x: 0, y: 0 }, to)).toBe(want);
  });
  it('takes the selection when the pressed entry is in it, else the entry alone', () => {
    expect(dragOutPaths('/srv', ['a', 'b'], 'b')).toEqual(['/srv/a', '/srv/b']);
    expect(dragOutPaths('/srv', ['a', 'b'], 'c')).toEqual(['/srv/c']);
    expect(dragOutPaths('/', [], 'etc')).toEqual(['/etc']);
  });
});
