import { describe, expect, it } from 'vitest';
import { HASH_TEXT_LIMIT, hashTextRefusal, utf8Length } from './hashLimit';

describe('hash text bound', () => {
  it.each([
    ['ascii', 'abc', 3],
    ['cyrillic', 'ёж', 4],
    ['euro sign', '€', 3],
    ['outside the basic plane', '\u{1F600}', 4],
    ['a lone surrogate', '\ud800', 3],
  ])('counts UTF-8 bytes: %s', (_n, text, bytes) => {
    expect(utf8Length(text)).toBe(bytes);
    expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
  });

  it('takes a text at the bound and refuses one byte more, naming the sizes', () => {
    expect(hashTextRefusal('a'.repeat(HASH_TEXT_LIMIT))).toBeNull();
    expect(hashTextRefusal('a'.repeat(HASH_TEXT_LIMIT + 1))).toBe('Текст слишком велик: 33 МиБ при пределе 32 МиБ');
    // Two bytes a letter: half as many letters reach the bound.
    expect(hashTextRefusal('ж'.repeat(HASH_TEXT_LIMIT / 2))).toBeNull();
    expect(hashTextRefusal('ж'.repeat(HASH_TEXT_LIMIT / 2 + 1))).not.toBeNull();
    // Texts of the bound's size: counting them takes seconds on a busy machine.
  }, 60_000);
});
