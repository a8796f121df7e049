import { describe, expect, it } from 'vitest';
import { wholeNumber } from './numbers';

describe('typed whole numbers', () => {
  it.each<[string, number | null | undefined, ReturnType<typeof wholeNumber>]>([
    ['8080', undefined, { ok: true, value: 8080 }],
    [' 22 ', undefined, { ok: true, value: 22 }],
    ['8O80', undefined, { ok: false, error: 'Укажите порт от 1 до 65535' }],
    ['80.5', undefined, { ok: false, error: 'Укажите порт от 1 до 65535' }],
    ['1e3', undefined, { ok: false, error: 'Укажите порт от 1 до 65535' }],
    ['-1', undefined, { ok: false, error: 'Укажите порт от 1 до 65535' }],
    ['0', undefined, { ok: false, error: 'Укажите порт от 1 до 65535' }],
    ['65536', undefined, { ok: false, error: 'Укажите порт от 1 до 65535' }],
    ['', undefined, { ok: false, error: 'Укажите порт от 1 до 65535' }],
    ['', 443, { ok: true, value: 443 }],
    ['', null, { ok: true, value: null as unknown as number }],
    ['٣', undefined, { ok: false, error: 'Укажите порт от 1 до 65535' }],
  ])('%j (empty %j)', (text, empty, want) => {
    expect(wholeNumber(text, 1, 65535, 'порт', empty)).toEqual(want);
  });
});
