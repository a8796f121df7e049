import { describe, expect, it } from 'vitest';
import { nameProblem, profileSummary, unsavedQuestion, wordForm, type WorkspaceProfile } from './profiles';

describe('word forms of counted nouns', () => {
  it.each<[number, string]>([
    [1, 'вкладка'],
    [2, 'вкладки'],
    [4, 'вкладки'],
    [5, 'вкладок'],
    [11, 'вкладок'],
    [12, 'вкладок'],
    [14, 'вкладок'],
    [21, 'вкладка'],
    [22, 'вкладки'],
    [111, 'вкладок'],
    [0, 'вкладок'],
  ])('%d %s', (n, word) => {
    expect(wordForm(n, 'вкладка', 'вкладки', 'вкладок')).toBe(word);
  });
});

const profile = (name: string): WorkspaceProfile => ({ name, tabs: [], savedAt: 0 });

describe('profile names', () => {
  it.each<[string, string | null]>([
    ['   ', 'Нужно название'],
    ['x'.repeat(61), 'Название длиннее 60 символов'],
    ['я'.repeat(60), null],
    ['продакшн', 'Профиль «Продакшн» уже есть'],
    [' Стенд ', null],
  ])('%j', (name, problem) => {
    expect(nameProblem(name, [profile('Продакшн')])).toBe(problem);
  });
});

describe('profile summary', () => {
  const leaf = (serverId?: string) => (serverId ? { t: 'leaf' as const, kind: 'ssh' as const, serverId, title: serverId } : { t: 'leaf' as const, kind: 'local' as const, title: 'L' });
  const servers = ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => ({ id, name: id.toUpperCase() }));

  it('counts tabs, names each server once, the first four and the rest, locals and removed servers', () => {
    const tabs = [
      { title: '1', sftpOpen: false, workspace: 'terminal' as const, root: { t: 'split' as const, dir: 'row' as const, sizes: [50, 50] as [number, number], children: [leaf('a'), leaf('a')] as [never, never] } },
      ...['b', 'c', 'd', 'e', 'f', 'gone'].map((id) => ({ title: id, sftpOpen: false, workspace: 'terminal' as const, root: leaf(id) })),
      { title: 'l', sftpOpen: false, workspace: 'terminal' as const, root: leaf() },
    ];
    expect(profileSummary({ name: 'p', tabs, savedAt: 0 }, servers)).toBe('8 вкладок · A, B, C, D и ещё 2 · локальных терминалов: 1 · удалённых серверов: 1');
  });

  it('an empty profile is just its count', () => {
    expect(profileSummary(profile('x'), servers)).toBe('0 вкладок');
  });
});

it('lists the unsaved tabs each in quotes', () => {
  expect(unsavedQuestion(['a.txt', 'b.conf'])).toBe('Во вкладках «a.txt», «b.conf» есть несохранённые изменения. Закрыть без сохранения?');
});
