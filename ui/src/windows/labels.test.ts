import { describe, expect, it } from 'vitest';
import {
  auxRecordKey,
  clean,
  detachedUrl,
  dockerLogsFromViewer,
  dockerLogsLabel,
  dockerLogsWindow,
  minimizedCountText,
  minimizedHintText,
  restoredSize,
  sftpFromPanel,
  sftpLabel,
  sftpWindow,
  tabLabel,
  tabWindow,
  toolLabel,
  toolWindow,
  viewFromQuery,
} from './labels';

// The host grants its window commands to these label patterns only.
const granted = [/^docker-logs-.*$/s, /^main$/, /^sftp-.*$/s, /^tab-.*$/s, /^ws-.*$/s];
const isGranted = (label: string) => granted.some((r) => r.test(label));

describe('clean', () => {
  it.each([
    ['a1-B2_c:d', 'a1-B2_c:d'],
    ['сессия 1/2.3', '123'],
    ['a b\tc\n', 'abc'],
    ['ü€x', 'x'],
    ['', ''],
  ])('clean(%j) = %j', (input, expected) => expect(clean(input)).toBe(expected));

  it('keeps at most 96 characters, counted after the forbidden ones are gone', () => {
    expect(clean('x'.repeat(200))).toHaveLength(96);
    expect(clean('.'.repeat(50) + 'y'.repeat(100))).toBe('y'.repeat(96));
  });
});

describe('window labels', () => {
  it('container logs clean session, "-" and container together, cut to 96 after the prefix', () => {
    const l = dockerLogsLabel('s'.repeat(90), 'c'.repeat(20));
    expect(l).toBe('docker-logs-' + ('s'.repeat(90) + '-' + 'c'.repeat(5)));
    expect(l.length - 'docker-logs-'.length).toBe(96);
  });

  it.each([
    ['docker logs', dockerLogsLabel('a b', 'c/d'), 'docker-logs-ab-cd'],
    ['sftp', sftpLabel('id with space'), 'sftp-idwithspace'],
    ['tool', toolLabel('overview', 'S.1'), 'ws-overview-S1'],
    ['tab', tabLabel('9f8e-…'), 'tab-9f8e-'],
  ])('%s label', (_n, label, expected) => {
    expect(label).toBe(expected);
    expect(isGranted(label)).toBe(true);
  });

  it('a session id with nothing to keep still gives a granted label', () => {
    expect(tabLabel('???')).toBe('tab-');
    expect(isGranted(tabLabel('???'))).toBe(true);
  });
});

describe('view from query', () => {
  it.each([
    ['?dockerLogs=1&sftp=1', 'dockerLogs'],
    ['?sftp=1&workspace=1', 'sftp'],
    ['?workspace=1&detachedTab=1', 'workspace'],
    ['?detachedTab=1', 'detachedTab'],
    ['?dockerLogs=true', 'main'],
    ['?sftp=0', 'main'],
    ['', 'main'],
  ])('%s shows %s', (q, view) => expect(viewFromQuery(q)).toBe(view));
});

describe('detached window specs', () => {
  it('container log window', () => {
    const s = dockerLogsWindow({ sessionId: 's1', containerId: 'c1', name: 'web' }, { width: 880, height: 560 });
    expect(s.title).toBe('Логи · web');
    expect(s.query).toEqual({ dockerLogs: '1', sessionId: 's1', containerId: 'c1', name: 'web', serverId: '', title: 'web' });
  });
  it('file manager window', () => {
    expect(sftpWindow({ sessionId: 's1', serverId: 'v' }, sftpFromPanel(300))).toMatchObject({
      title: 'SFTP',
      query: { sftp: '1', sessionId: 's1', serverId: 'v' },
      size: { width: 480, height: 720 },
    });
    expect(sftpWindow({ sessionId: 's1' }, sftpFromPanel(600)).query).toEqual({ sftp: '1', sessionId: 's1' });
    expect(sftpFromPanel(600).width).toBe(600);
  });
  it('server tool window', () => {
    expect(toolWindow({ tool: 'databases', sessionId: 's', serverId: 'v', title: 'prod' })).toMatchObject({
      label: 'ws-databases-s',
      title: 'prod - Databases',
      size: { width: 760, height: 560 },
      query: { workspace: '1', tool: 'databases', sessionId: 's', serverId: 'v', title: 'prod' },
    });
  });
  it('detached tab window', () => {
    const s = tabWindow({ sessionId: 's', serverId: 'v', title: 'T', workspace: 'w', sftpOpen: true, kind: 'ssh' });
    expect(s).toMatchObject({ title: 'T', size: { width: 980, height: 640 }, minSize: { width: 520, height: 360 } });
    expect(s.query.sftpOpen).toBe('1');
  });
  it('the URL keeps the page, replaces the query and drops the fragment', () => {
    expect(detachedUrl('vornik://localhost/index.html?x=1#frag', { sftp: '1', sessionId: 'a b' })).toBe(
      'vornik://localhost/index.html?sftp=1&sessionId=a+b',
    );
    expect(detachedUrl('http://127.0.0.1:9/?window=main', { detachedTab: '1' })).toBe('http://127.0.0.1:9/?detachedTab=1');
  });
  it.each<[string, Parameters<typeof dockerLogsFromViewer>[0], { width: number; height: number }]>([
    ['default', null, { width: 880, height: 560 }],
    ['stored', { width: 1000, height: 300 }, { width: 1000, height: 300 }],
    ['too small', { width: 100, height: 100 }, { width: 360, height: 240 }],
  ])('docked log viewer size: %s', (_n, stored, expected) => expect(dockerLogsFromViewer(stored)).toEqual(expected));
  it.each<['sftp' | 'dockerLogs', { width: number; height: number } | null, { width: number; height: number }]>([
    ['sftp', null, { width: 480, height: 720 }],
    ['dockerLogs', null, { width: 800, height: 560 }],
    ['dockerLogs', { width: 300, height: 100 }, { width: 420, height: 280 }],
  ])('restored %s size', (kind, saved, expected) => expect(restoredSize(kind, saved)).toEqual(expected));
});

describe('minimized windows hint', () => {
  it.each([
    [1, '1 окно свёрнуто'],
    [2, '2 окна свёрнуто'],
    [4, '4 окна свёрнуто'],
    [5, '5 окон свёрнуто'],
    [11, '11 окон свёрнуто'],
    [21, '21 окон свёрнуто'],
  ])('%i', (n, text) => expect(minimizedCountText(n)).toBe(text));
  it('button text', () => expect(minimizedHintText(3)).toBe('3 окна свёрнуто - развернуть'));
});

describe('saved window record keys', () => {
  it('one file manager per server, one log window per container', () => {
    expect(auxRecordKey({ kind: 'sftp', serverId: 'v1', containerId: 'ignored' })).toBe('sftp:v1');
    expect(auxRecordKey({ kind: 'dockerLogs', serverId: 'v1', containerId: 'c9' })).toBe('dockerLogs:v1:c9');
  });
});
