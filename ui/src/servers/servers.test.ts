import { describe, expect, it } from 'vitest';
import { buildRecord, checkForm, formFromRecord, formProblem, newForm, parseTags, parseThreshold, switchConnection, type FormState } from './form';
import { allGroups, groupBuckets, moveServer, moveServersToGroup, nextSelection, renameGroupItems, deleteGroupItems, swapGroup, moveGroup } from './grouping';
import { importMessage, offeredImporters, probeLinuxStores } from './importers';
import { describeTunnel, railWidth, subtitle, tooltip, type ServerRecord } from './model';
import { filterServers, parseQuery } from './search';
import { railRows, rowKey, scrollToRow, stepRow, visibleWindow, ROW_HEIGHT } from './rows';

const srv = (id: string, extra: Partial<ServerRecord> = {}): ServerRecord => ({ id, name: id, host: `${id}.example`, username: 'root', ...extra });

describe('search words', () => {
  const servers: ServerRecord[] = [
    srv('nginx-prod', { tags: ['web'], env: 'prod' }),
    srv('nginx-stage', { tags: ['web'], env: 'stage' }),
    srv('db-prod', { tags: ['DB'], env: 'prod', favorite: true }),
    srv('proxy', { host: 'nginx.internal', tags: ['web', 'edge'], env: 'prod' }),
    srv('console', { connection: 'serial', host: '', serial: { port: '/dev/ttyUSB0' } }),
    srv('web-old', { tags: ['web'], env: 'prod', username: 'deploy' }),
  ];
  it.each<[string, string[]]>([
    ['tag:web env:prod nginx', ['nginx-prod', 'proxy']],
    ['env:test', servers.map((s) => s.id)],
    ['env:test nginx', ['nginx-prod', 'nginx-stage', 'proxy']],
    ['fav', ['db-prod']],
    ['FAV:', ['db-prod']],
    ['tag:db', ['db-prod']],
    ['tag:web tag:edge', ['proxy']],
    ['env:prod env:stage tag:web', ['nginx-prod', 'nginx-stage', 'proxy', 'web-old']],
    ['ttyusb', ['console']],
    ['DEPLOY', ['web-old']],
    ['', servers.map((s) => s.id)],
    ['   ', servers.map((s) => s.id)],
    // The plain words form one phrase: "nginx prod" is not in "nginx-prod".
    ['nginx   prod', []],
  ])('%j keeps %j', (q, ids) => {
    expect(filterServers(servers, q).map((s) => s.id)).toEqual(ids);
  });

  it('joins the plain words with one space and lower-cases them', () => {
    expect(parseQuery('  Foo\tBAR tag:X env:DEV ').text).toBe('foo bar');
    expect(parseQuery('env:DEV').envs).toEqual(['dev']);
  });
});

describe('groups and their order', () => {
  const servers = [srv('a', { group: 'web', order: 1 }), srv('b', { group: ' db ' }), srv('c'), srv('d', { group: 'web', order: 0 }), srv('e', { group: 'zeta' })];
  it('lists groupOrder first, then other groups in the order of their first server', () => {
    expect(allGroups(servers, ['empty', 'zeta'])).toEqual(['empty', 'zeta', 'web', 'db']);
  });
  it('keeps an empty named group and puts "Без группы" last', () => {
    const b = groupBuckets(servers, servers, ['empty']);
    expect(b.map((x) => x.title)).toEqual(['empty', 'web', 'db', 'zeta', 'Без группы']);
    expect(b[0].servers).toEqual([]);
    expect(b[1].servers.map((s) => s.id)).toEqual(['d', 'a']);
  });
  it('shows "Без группы" only when a shown server has no group', () => {
    const shown = servers.filter((s) => s.id !== 'c');
    expect(groupBuckets(servers, shown, []).map((x) => x.title)).not.toContain('Без группы');
  });
  it('orders inside a group by order, then by name', () => {
    const list = [srv('zz', { group: 'g', order: 2 }), srv('bb', { group: 'g', order: 1 }), srv('aa', { group: 'g', order: 1 }), srv('cc', { group: 'g' })];
    expect(groupBuckets(list, list, [])[0].servers.map((s) => s.id)).toEqual(['cc', 'aa', 'bb', 'zz']);
  });

  const g = [srv('a', { group: 'g', order: 0 }), srv('b', { group: 'g', order: 1 }), srv('c', { group: 'g', order: 2 }), srv('x', { group: 'h', order: 5 })];
  it.each<[string, string, string, number, [string, number][]]>([
    ['to the top of its own group', 'c', 'g', 0, [['c', 0], ['a', 1], ['b', 2]]],
    ['to the end of its own group', 'a', 'g', 9, [['b', 0], ['c', 1], ['a', 2]]],
    ['into another group, renumbering it', 'x', 'g', 1, [['a', 0], ['x', 1], ['b', 2], ['c', 3]]],
    ['out of every group', 'b', '', 0, [['b', 0]]],
  ])('a drag %s', (_n, id, group, index, expected) => {
    const items = moveServer(g, id, group, index);
    expect(items.map((i) => [i.id, i.order])).toEqual(expected);
    expect(items.every((i) => i.group === group)).toBe(true);
  });
  it('moving several to a group appends them after its servers', () => {
    expect(moveServersToGroup(g, ['x'], 'g').map((i) => `${i.id}:${i.order}`)).toEqual(['a:0', 'b:1', 'c:2', 'x:3']);
  });
  it('renaming sends every server of the group with the new name, deleting with an empty one', () => {
    expect(renameGroupItems(g, 'g', 'new')).toEqual([
      { id: 'a', group: 'new', order: 0 },
      { id: 'b', group: 'new', order: 1 },
      { id: 'c', group: 'new', order: 2 },
    ]);
    expect(deleteGroupItems(g, 'h')).toEqual([{ id: 'x', group: '', order: 0 }]);
  });
  it.each<[string[], string, -1 | 1, string[]]>([
    [['a', 'b', 'c'], 'b', -1, ['b', 'a', 'c']],
    [['a', 'b', 'c'], 'a', -1, ['a', 'b', 'c']],
    [['a', 'b', 'c'], 'c', 1, ['a', 'b', 'c']],
  ])('swapping %j %s by %d', (list, grp, dir, out) => expect(swapGroup(list, grp, dir)).toEqual(out));
  it('a dragged group goes before the one it is dropped on', () => {
    expect(moveGroup(['a', 'b', 'c'], 'c', 'a')).toEqual(['c', 'a', 'b']);
    expect(moveGroup(['a', 'b', 'c'], 'a', null)).toEqual(['b', 'c', 'a']);
  });
  it.each<[string, { ctrl?: boolean; shift?: boolean }, string[], string | null, string[]]>([
    ['c', {}, ['a'], 'a', ['c']],
    ['c', { ctrl: true }, ['a'], 'a', ['a', 'c']],
    ['a', { ctrl: true }, ['a', 'c'], 'c', ['c']],
    ['d', { shift: true }, ['b'], 'b', ['b', 'c', 'd']],
    ['a', { shift: true }, ['c'], 'c', ['a', 'b', 'c']],
  ])('selecting %s with %j', (id, mods, sel, anchor, out) => {
    expect(nextSelection(['a', 'b', 'c', 'd'], sel, anchor, id, mods).selected).toEqual(out);
  });
});

describe('rail rows', () => {
  const many = Array.from({ length: 2000 }, (_, i) => srv(`s${i}`, { group: `g${i % 10}` }));
  it('collapsed groups hide their servers but still count them', () => {
    const { rows } = railRows(many, '', [], ['g0']);
    const g0 = rows.find((r) => r.kind === 'group' && r.group === 'g0');
    expect(g0).toMatchObject({ collapsed: true, count: 200 });
    expect(rows.filter((r) => r.kind === 'server').length).toBe(1800);
  });
  it('a search opens collapsed groups and drops groups without hits', () => {
    const { rows } = railRows(many, 's1999', [], ['g9']);
    expect(rows.map((r) => (r.kind === 'group' ? `g:${r.group}` : r.server.id))).toEqual(['g:g9', 's1999']);
  });
  it('draws only the rows in view plus a margin', () => {
    const w = visibleWindow(2010, ROW_HEIGHT * 1000, ROW_HEIGHT * 20);
    expect(w.from).toBeLessThanOrEqual(1000);
    expect(w.to).toBeGreaterThanOrEqual(1020);
    expect(w.to - w.from).toBeLessThan(60);
  });
});

describe('server line texts', () => {
  it.each<[Partial<ServerRecord>, string]>([
    [{ connection: 'serial', serial: { port: 'COM3', baudRate: 9600 } }, 'COM3 · 9600 бод'],
    [{ connection: 'serial' }, 'COM-порт не настроен'],
    [{ connection: 'telnet', host: 'sw1', port: 23 }, 'telnet sw1:23'],
    [{ connection: 'raw', host: 'ts', port: 7001 }, 'TCP ts:7001'],
    [{ username: 'admin', host: 'h' }, 'admin@h'],
  ])('subtitle of %j', (extra, text) => expect(subtitle(srv('x', extra))).toBe(text));
  it('tooltip joins name, environment and tags', () => {
    expect(tooltip(srv('web', { host: 'h', env: 'prod', tags: ['a', 'b'] }))).toBe('web - root@h · Среда: PROD · Теги: a, b');
    expect(tooltip(srv('web', { host: 'h', env: 'test' }))).toBe('web - root@h');
  });
  it.each([
    [{ id: '1', type: 'local' as const, localPort: 8080, remoteHost: 'db', remotePort: 5432 }, '127.0.0.1:8080 → db:5432'],
    [{ id: '1', type: 'remote' as const, localPort: 3000, remotePort: 9000 }, 'сервер:9000 → 127.0.0.1:3000'],
    [{ id: '1', type: 'dynamic' as const, localPort: 1080 }, 'SOCKS5 127.0.0.1:1080'],
  ])('tunnel %j reads %s', (t, text) => expect(describeTunnel(t)).toBe(text));
});

describe('server form checks', () => {
  const base = (patch: Partial<FormState>): FormState => ({ ...newForm(), name: 'n', host: 'h', ...patch });
  it.each<[string, Partial<FormState>, string | null]>([
    ['empty name', { name: '  ' }, 'Заполните название'],
    ['colour of another form', { color: '#abc' }, 'Цвет должен быть указан в формате #RRGGBB'],
    ['serial without a port', { connection: 'serial', serial: { ...newForm().serial, port: ' ' } }, 'Выберите COM-порт'],
    ['telnet without a host', { connection: 'telnet', host: '', port: '23' }, 'Укажите адрес хоста'],
    ['telnet on port 70000', { connection: 'telnet', port: '70000' }, 'Укажите порт от 1 до 65535'],
    ['raw TCP with its default port 0', switchConnection(base({}), 'raw'), 'Укажите порт от 1 до 65535'],
    ['raw TCP with a port', { connection: 'raw', port: '7001' }, null],
    ['ssh without user', { username: ' ' }, 'Заполните хост и пользователя'],
    ['ssh without host', { host: '' }, 'Заполните хост и пользователя'],
    ['a complete ssh server', {}, null],
    ['ssh with an empty port takes 22', { port: '' }, null],
    ['ssh on port 0', { port: '0' }, 'Укажите порт от 1 до 65535'],
    ['ssh on port 99999', { port: '99999' }, 'Укажите порт от 1 до 65535'],
    ['ssh on port 65535', { port: '65535' }, null],
    ['ssh on port text 22abc', { port: '22abc' }, 'Укажите порт от 1 до 65535'],
    ['ssh on a negative port', { port: '-22' }, 'Укажите порт от 1 до 65535'],
    ['telnet on port text 23x', { connection: 'telnet', port: '23x' }, 'Укажите порт от 1 до 65535'],
    ['key login without a key file', { authType: 'key', privateKeyPath: '  ' }, 'Укажите файл приватного ключа'],
    ['key login with a key file', { authType: 'key', privateKeyPath: '/home/u/.ssh/id_ed25519' }, null],
    ['password login needs no key file', { authType: 'password', privateKeyPath: '' }, null],
  ])('%s', (_n, patch, expected) => {
    expect(checkForm(base(patch))).toBe(expected);
  });

  it.each<[string, Partial<FormState>, string | null]>([
    ['ssh without host', { host: '' }, 'host'],
    ['ssh without user', { username: '' }, 'user'],
    ['a bad port', { port: '8O80' }, 'port'],
    ['a key login without a key', { authType: 'key', privateKeyPath: '' }, 'key'],
    ['telnet without a host', { connection: 'telnet', host: '' }, 'host'],
    ['no name', { name: '' }, 'name'],
    ['a complete server', {}, null],
  ])('the refusal of %s names the field %s', (_n, patch, field) => {
    expect(formProblem(base(patch))?.field ?? null).toBe(field);
  });

  it('the name check comes before the colour check', () => {
    expect(checkForm(base({ name: '', color: 'red' }))).toBe('Заполните название');
  });

  it.each<[string, string, string, string]>([
    ['ssh → telnet moves the default port', 'ssh', '22', '23'],
    ['telnet → raw moves the default port', 'telnet', '23', '0'],
    ['a typed port stays', 'ssh', '2222', '2222'],
  ])('%s', (_n, from, port, expected) => {
    const to = from === 'ssh' ? 'telnet' : 'raw';
    expect(switchConnection({ ...newForm(), connection: from as FormState['connection'], port }, to as FormState['connection']).port).toBe(expected);
  });

  it.each<[string, string[]]>([
    [' Web , web,db ,, ', ['web', 'db']],
    ['', []],
    ['A,b,a,B', ['a', 'b']],
  ])('tags %j', (text, tags) => expect(parseTags(text)).toEqual(tags));

  it.each<[string, number | null]>([
    ['0,8', 0.8],
    ['85', 85],
    ['-1', null],
    ['abc', null],
    ['', null],
    [' 1.25 ', 1.25],
  ])('threshold entry %j', (text, n) => expect(parseThreshold(text)).toBe(n));
});

describe('the saved record', () => {
  it('a new ssh server carries exactly the keys it should', () => {
    const f = { ...newForm(), name: ' web ', host: ' h ', username: '', port: '', color: '#7AA2F7', tags: 'Web, web', password: 's3cret' };
    expect(buildRecord(f)).toEqual({
      id: '',
      name: 'web',
      host: 'h',
      port: 22,
      username: 'root',
      authType: 'password',
      connection: 'ssh',
      proxyCommand: '',
      color: '#7aa2f7',
      tags: ['web'],
      env: '',
      proxyJump: '',
      executeOnConnect: '',
      password: 's3cret',
    });
  });

  it('editing without typing a password sends no password key', () => {
    const stored = srv('id1', { authType: 'password', port: 22, order: 3, group: 'g' });
    const rec = buildRecord(formFromRecord(stored));
    expect('password' in rec).toBe(false);
    expect(rec).toMatchObject({ id: 'id1', order: 3, group: 'g' });
  });

  it('a typed password is left out when the policy forbids saved passwords', () => {
    const f = { ...newForm(), name: 'n', host: 'h', password: 'x' };
    expect('password' in buildRecord(f, { forbidSavedPasswords: true })).toBe(false);
  });

  it('key auth sends the key path and passphrase, never an agent key or password', () => {
    const f = { ...newForm(), name: 'n', host: 'h', authType: 'key' as const, privateKeyPath: '/k', passphrase: 'pp', password: 'left', agentKey: 'SHA256:x' };
    const r = buildRecord(f);
    expect(r).toMatchObject({ privateKeyPath: '/k', passphrase: 'pp' });
    expect('password' in r || 'agentKey' in r).toBe(false);
  });

  it('own thresholds with decimal commas are saved for ssh only, and only with a value', () => {
    const th = { ...newForm().thresholds, load: { warn: '0,8', bad: '-2' } };
    expect(buildRecord({ ...newForm(), name: 'n', host: 'h', ownThresholds: true, thresholds: th }).healthThresholds).toEqual({ load: { warn: 0.8 } });
    expect('healthThresholds' in buildRecord({ ...newForm(), name: 'n', host: 'h', ownThresholds: true })).toBe(false);
    expect('healthThresholds' in buildRecord({ ...newForm(), name: 'n', host: 'h', connection: 'telnet', ownThresholds: true, thresholds: th })).toBe(false);
  });

  it('ssh-only flags are dropped for other kinds and the stored serial settings are kept', () => {
    const stored = srv('t', { connection: 'telnet', serial: { port: 'COM1' }, telnetEol: 'cr', sshCompression: true });
    const f = { ...formFromRecord(stored), sshCompression: true, favorite: true };
    const r = buildRecord(f);
    expect(r.serial).toEqual({ port: 'COM1' });
    expect(r.telnetEol).toBe('cr');
    expect('sshCompression' in r).toBe(false);
    expect(r.favorite).toBe(true);
  });

  it('a stored colour of another form opens as the first swatch', () => {
    expect(formFromRecord(srv('x', { color: 'red' })).color).toBe('#7aa2f7');
  });
});

describe('importers', () => {
  it('offers every importer on Windows and while the platform is unknown', () => {
    expect(offeredImporters('windows', new Set()).length).toBe(5);
    expect(offeredImporters(null, new Set()).length).toBe(5);
  });
  it('elsewhere offers the OpenSSH config and the stores that exist', () => {
    expect(offeredImporters('linux', new Set(['putty'])).map((i) => i.id)).toEqual(['sshConfig', 'putty']);
  });
  it.each<[unknown, string]>([
    [{ imported: 3 }, 'Импортировано серверов: 3'],
    [{ imported: 0 }, 'Новых серверов не нашлось - всё уже есть в списке.'],
    [
      { imported: 2, unresolvedJumps: ['a', 'b'] },
      'Импортировано серверов: 2\n\nШлюз (ProxyJump) не распознан у серверов: a, b. Они добавлены с прямым подключением - укажите шлюз в карточке сервера.',
    ],
    [
      { imported: 1, skipped: ['a: порт 70000 вне диапазона 1–65535', 'b: сессия telnet, не SSH'], unresolvedJumps: [] },
      'Импортировано серверов: 1\n\nНе импортированы:\na: порт 70000 вне диапазона 1–65535\nb: сессия telnet, не SSH',
    ],
    [{ imported: 0, skipped: [] }, 'Новых серверов не нашлось - всё уже есть в списке.'],
  ])('answer %j reads %j', (a, text) => expect(importMessage(a)).toBe(text));
});

describe('finding the other clients\' stores on Linux', () => {
  it('offers an importer whose folder lists, and none whose folders fail', async () => {
    const existing = new Set(['/home/u/.putty/sessions', '/home/u/Documents/MobaXterm']);
    const asked: string[] = [];
    const found = await probeLinuxStores({
      home: async () => '/home/u/',
      list: async (p) => {
        asked.push(p);
        if (!existing.has(p)) throw 'Папка не найдена';
        return { path: p, entries: [] };
      },
    });
    expect([...found!].sort()).toEqual(['mobaxterm', 'putty']);
    expect(asked).toContain('/home/u/.vandyke/SecureCRT/Config/Sessions');
    expect(offeredImporters('linux', found).map((i) => i.id)).toEqual(['sshConfig', 'putty', 'mobaxterm']);
  });

  it('looks for stores in a localised documents folder the native side names', async () => {
    const existing = new Set(['/home/u/Документы/NetSarang Computer']);
    const asked: string[] = [];
    const found = await probeLinuxStores({
      home: async () => '/home/u',
      documents: async () => '/home/u/Документы',
      list: async (p) => {
        asked.push(p);
        if (!existing.has(p)) throw 'Папка не найдена';
        return { path: p, entries: [] };
      },
    });
    expect([...found!]).toEqual(['xshell']);
    expect(asked).not.toContain('/home/u/Documents/MobaXterm');
    expect(asked).toContain('/home/u/Документы/MobaXterm');
  });

  it('answers null when the file listing is not there, so every importer stays offered', async () => {
    const found = await probeLinuxStores({ home: async () => Promise.reject('Command localfs_home not found'), list: async () => ({}) });
    expect(found).toBeNull();
    expect(offeredImporters('linux', found).length).toBe(5);
  });
});

describe('the rail width', () => {
  it.each<[unknown, number]>([
    [270, 270],
    [undefined, 270],
    ['wide', 270],
    [90, 180],
    [5000, 600],
    [333.6, 334],
  ])('setting %j gives %i px', (v, px) => expect(railWidth(v)).toBe(px));
});

describe('the rail by keyboard', () => {
  const servers: ServerRecord[] = [
    { id: 'a', name: 'a', group: 'g1' },
    { id: 'b', name: 'b', group: 'g1' },
    { id: 'c', name: 'c' },
  ];
  const rows = railRows(servers, '', [], []).rows;
  const keys = rows.map(rowKey);
  it('lists groups and servers by key', () => {
    expect(keys).toEqual(['g:g1', 's:a', 's:b', 'g:\u0000', 's:c']);
  });
  it.each<[string | null, 1 | -1 | 'first' | 'last', string | null]>([
    [null, 1, 's:a'],
    ['s:gone', -1, 's:a'],
    ['s:a', 1, 's:b'],
    ['s:b', 1, 'g:\u0000'],
    ['s:c', 1, 's:c'],
    ['g:g1', -1, 'g:g1'],
    ['s:b', 'first', 'g:g1'],
    ['s:a', 'last', 's:c'],
  ])('from %s by %s: %s', (from, move, want) => {
    expect(stepRow(rows, from, move)).toBe(want);
  });
  it('an empty list has no row', () => {
    expect(stepRow([], null, 1)).toBeNull();
  });
  it.each<[number, number, number, number]>([
    [0, 0, 340, 0],
    [3, 0, 340, 0],
    [12, 0, 340, 13 * ROW_HEIGHT - 340],
    [2, 5 * ROW_HEIGHT, 340, 2 * ROW_HEIGHT],
  ])('row %i seen from %i in %i px scrolls to %i', (index, top, height, want) => {
    expect(scrollToRow(index, top, height)).toBe(want);
  });
});
