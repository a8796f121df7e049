import { describe, expect, it } from 'vitest';
import * as S from './sync_plan';

const item = (rel: string, kind: S.SyncKind, remoteSize: number | null = 1, remoteMtime: number | null = 1000): S.SyncItem => ({
  rel, kind, localSize: kind === 'remoteOnly' ? null : 1, localMtime: kind === 'remoteOnly' ? null : 1000, remoteSize, remoteMtime,
});
const plan = (items: S.SyncItem[], remoteDirs: string[] = []): S.SyncPlan => ({
  localRoot: '/home/u/site/', remoteRoot: '/srv/site', timeKnown: true, items, remoteDirs, refused: [],
});

describe('folder comparison dialog', () => {
  const p = plan([item('a.txt', 'changed'), item('b/new.txt', 'new', null, null), item('c', 'remoteNewer'), item('d', 'unsure'), item('e', 'remoteOnly'), item('f', 'same')], ['b']);
  it.each([
    [{ remoteNewer: false, unsure: false }, ['a.txt', 'b/new.txt']],
    [{ remoteNewer: true, unsure: false }, ['a.txt', 'b/new.txt', 'c']],
    [{ remoteNewer: true, unsure: true }, ['a.txt', 'b/new.txt', 'c', 'd']],
  ])('uploads %o', (choice, rels) => expect(S.toUpload(p, choice).map((i) => i.rel)).toEqual(rels));
  it('hides matching rows unless asked and caps at 500', () => {
    expect(S.shownRows(p, false).rows.map((i) => i.rel)).not.toContain('f');
    expect(S.shownRows(p, true).rows.map((i) => i.rel)).toContain('f');
    const many = plan(Array.from({ length: 501 }, (_, i) => item(`x${i}`, 'new')));
    expect(S.shownRows(many, false)).toMatchObject({ note: 'Показаны первые 500 из 501.' });
    expect(S.shownRows(many, false).rows).toHaveLength(500);
  });
  it('finds what changed on the server since the comparison', () => {
    const picked = S.toUpload(p, { remoteNewer: false, unsure: false });
    expect(S.changedSince(picked, p)).toEqual([]);
    const fresh = plan([item('a.txt', 'changed', 2), item('x', 'new')]);
    expect(S.changedSince(picked, fresh)).toEqual(['a.txt', 'b/new.txt']);
    expect(S.changedNote(['1', '2', '3', '4', '5', '6'])).toBe(
      'После сравнения на сервере изменились файлы (6): 1, 2, 3, 4, 5…. Сравнение обновлено - проверьте и залейте снова.',
    );
  });
  it('makes the missing folders shallowest first and uploads per folder', () => {
    const q = plan([item('z/y/f1', 'new'), item('a/b/f2', 'new'), item('top', 'changed'), item('z/f3', 'new')], ['a']);
    const picked = S.toUpload(q, { remoteNewer: false, unsure: false });
    expect(S.foldersToCreate(q, picked)).toEqual(['/srv/site/z', '/srv/site/a/b', '/srv/site/z/y']);
    expect(S.uploadBatches(q, picked)).toEqual([
      { remoteDir: '/srv/site/z/y', paths: ['/home/u/site/z/y/f1'] },
      { remoteDir: '/srv/site/a/b', paths: ['/home/u/site/a/b/f2'] },
      { remoteDir: '/srv/site', paths: ['/home/u/site/top'] },
      { remoteDir: '/srv/site/z', paths: ['/home/u/site/z/f3'] },
    ]);
  });
  it.each([
    [{ ...item('a', 'changed'), localSize: 2048, remoteSize: 100 }, '2.0 КБ → 100 Б'],
    [{ ...item('a', 'new'), remoteSize: null }, '1 Б'],
    [{ ...item('a', 'remoteOnly'), remoteSize: 3 * 1024 * 1024 }, '3.0 МБ'],
  ])('sizes %#', (i, t) => expect(S.sizesText(i)).toBe(t));
});
