import { describe, expect, it } from 'vitest';
import { onePath, pathList, utcDate } from './dialogs';

describe('dialog answers', () => {
  it.each<[unknown, string[]]>([
    ['/a', ['/a']],
    [['/a', '/b'], ['/a', '/b']],
    [null, []],
    ['', []],
    [[1, '/x'], ['/x']],
  ])('pathList(%j)', (input, expected) => expect(pathList(input)).toEqual(expected));

  it.each<[unknown, string | null]>([
    ['/a', '/a'],
    [['/a', '/b'], '/a'],
    [null, null],
    [[], null],
  ])('onePath(%j)', (input, expected) => expect(onePath(input)).toBe(expected));

  it('dates default names in UTC, not local time', () => {
    expect(utcDate(new Date('2024-12-31T23:59:59Z'))).toBe('2024-12-31');
    expect(utcDate(new Date('2025-01-01T00:00:00+03:00'))).toBe('2024-12-31');
  });
});
