import { describe, expect, it } from 'vitest';
import * as R from './rules';

describe('syntax modes', () => {
  it.each([
    ['Dockerfile', 'dockerfile'],
    ['dockerfile.prod', 'dockerfile'],
    ['/etc/nginx/nginx.conf', 'nginx'],
    ['site.nginx', 'nginx'],
    ['app.config', 'properties'],
    ['a.CONF', 'properties'],
    ['x.tsx', 'typescript'],
    ['x.vue', 'javascript'],
    ['.env', 'shell'],
    ['README', 'plain'],
    ['noext', 'plain'],
    ['x.svg', 'html'],
  ])('%s → %s', (name, mode) => expect(R.syntaxMode(name)).toBe(mode));
});

describe('what opens in an editor tab', () => {
  it.each([
    ['notes.TXT', 'text'],
    ['Makefile', 'text'],
    ['Dockerfile.dev', 'text'],
    ['.bashrc', 'text'],
    ['photo.PNG', 'image'],
    ['logo.svg', 'text'],
    ['archive.tar.gz', null],
    ['txt', null],
  ])('%s → %s', (name, kind) => expect(R.editorKind(name)).toBe(kind));
});

describe('editor state', () => {
  const read: R.RemoteText = { content: 'a\n', eol: 'crlf', mode: 0o100644, mtime: 5000 };
  it('reads, edits, saves', () => {
    let s = R.afterRead(R.initialEditor, read);
    expect(s.view).toBe('ready');
    expect(R.isDirty(s)).toBe(false);
    s = R.edited(s, 'b\n');
    expect(R.isDirty(s)).toBe(true);
    s = R.afterSaved(s, 'b\n', 9000);
    expect(R.isDirty(s)).toBe(false);
    expect(R.saveText(s)).toBe('Сохранено');
    expect(s.mtime).toBe(9000);
    expect(R.edited(s, 'c').save).toBe('idle');
  });
  it.each([
    [{ tooLarge: true }, 'toolarge'],
    [{ binary: true }, 'binary'],
  ])('%o → %s', (extra, view) => expect(R.afterRead(R.initialEditor, { ...read, ...extra }).view).toBe(view));
  it.each([
    [{ ok: false, conflict: true }, { kind: 'conflict' }],
    [{ ok: true, mtime: 7 }, { kind: 'saved', mtime: 7 }],
    [{ ok: true }, { kind: 'saved', mtime: undefined }],
    [{ ok: false }, { kind: 'error', text: 'Не удалось сохранить' }],
    [{ ok: false, error: 'нет места' }, { kind: 'error', text: 'нет места' }],
  ])('save answer %o', (a, want) => expect(R.saveOutcome(a)).toEqual(want));
});

describe('remote edits list', () => {
  it('adds, updates in place and removes on stopped; other sessions ignored', () => {
    let rows: R.EditRow[] = [];
    rows = R.applyEditStatus(rows, 's', { sessionId: 's', remotePath: '/a', state: 'opened', error: null });
    rows = R.applyEditStatus(rows, 's', { sessionId: 's', remotePath: '/b', state: 'opened', error: null });
    rows = R.applyEditStatus(rows, 's', { sessionId: 's', remotePath: '/a', state: 'synced', error: null });
    rows = R.applyEditStatus(rows, 's', { sessionId: 'x', remotePath: '/b', state: 'stopped' });
    expect(rows.map((r) => `${r.remotePath} ${R.editStateText(r.state)} ${R.editSign(r.state)}`)).toEqual(['/a сохранено done', '/b редактируется edit']);
    rows = R.applyEditStatus(rows, 's', { sessionId: 's', remotePath: '/b', state: 'stopped' });
    expect(rows.map((r) => r.remotePath)).toEqual(['/a']);
    expect(R.editStateText('conflict')).toBe('изменён на сервере');
  });
});

describe('comparison view texts', () => {
  it.each([
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1.0 КБ'],
    [1536, '1.5 КБ'],
    [5 * 1024 * 1024, '5.0 МБ'],
  ])('%d bytes → %s', (n, t) => expect(R.sizeText(n)).toBe(t));
  it('verdicts', () => {
    const side = (sha: string): R.DiffSideInfo => ({ label: 'x', lines: 2, bytes: 4, sha256: sha });
    expect(R.verdict({ a: 'a', b: 'b', same: true })).toBe('Файлы совпадают побайтово');
    expect(R.verdict({ a: 'a', b: 'b', same: false, added: 2, removed: 1, sideA: side('1'), sideB: side('2') })).toBe('+2 −1');
    expect(R.verdict({ a: 'a', b: 'b', same: false, added: 0, removed: 0, sideA: side('1'), sideB: side('1') })).toBe('+0 −0 · суммы совпали');
    expect(R.verdict({ a: 'a', b: 'b', same: false, tooDifferent: true, lines: [], sideA: side('1'), sideB: side('2') })).toBe('Файлы различаются');
    expect(R.sideText(side('1'))).toBe('2 стр · 4 Б');
    expect(R.shortSha('0123456789abcdef')).toBe('sha256 0123456789ab');
    expect(R.diffMode({ a: 'сервер: /x/app.py', b: '', same: false })).toBe('python');
    expect(R.lineSign('del')).toBe('−');
    expect(R.diffSide('', '/tmp/a')).toEqual({ path: '/tmp/a' });
  });
});

describe('the server browser of a comparison side', () => {
  it.each([
    ['', '.'],
    ['nginx.conf', '.'],
    ['/etc/nginx/nginx.conf', '/etc/nginx'],
    ['/etc/nginx/', '/etc/nginx'],
    ['/hostname', '/'],
    ['/', '/'],
  ])('typed %j opens %j', (typed, want) => {
    expect(R.browseStart(typed)).toBe(want);
  });
});
