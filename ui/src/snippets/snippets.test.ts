import { describe, expect, it } from 'vitest';
import { filterSnippets, newSnippet, snippetInput } from './snippets';

const list = [
  { id: '1', name: 'Диск', command: 'df -h' },
  { id: '2', name: 'Listing', command: 'ls -la' },
];

describe('snippets', () => {
  it.each<[string, string[]]>([
    ['', ['1', '2']],
    ['LS', ['2']],
    ['диск', ['1']],
    ['-h', ['1']],
    ['nothing', []],
  ])('filter %j', (q, expected) => {
    expect(filterSnippets(list, q).map((s) => s.id)).toEqual(expected);
  });

  it('"ls -la" is typed with a carriage return', () => {
    expect(snippetInput(list[1]!)).toBe('ls -la\r');
  });

  it.each<[string, string, object | null]>([
    ['', 'ls', null],
    ['  ', 'ls', null],
    ['n', '  ', null],
    [' n ', ' ls -la ', { id: '', name: 'n', command: 'ls -la' }],
  ])('new snippet %j %j', (name, command, expected) => {
    expect(newSnippet(name, command)).toEqual(expected);
  });
});
