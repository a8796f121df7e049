import { describe, expect, it } from 'vitest';
import { createApi } from '../bridge/api';
import { Bridge } from '../bridge/bridge';
import { FakeTransport } from '../bridge/fake';
import { IMPORTERS } from './importers';
import type { ServerRecord } from './model';
import * as ops from './ops';

function setup(confirm: boolean | string = 'Да') {
  const t = new FakeTransport('main');
  t.auto.set('plugin:dialog|message', () => ({ ok: true, value: confirm }));
  for (const c of ['servers_reorder', 'servers_save', 'servers_delete']) t.auto.set(c, () => ({ ok: true, value: null }));
  t.auto.set('servers_import_ssh_config', () => ({ ok: true, value: { imported: 2, unresolvedJumps: ['x'] } }));
  const api = createApi(new Bridge(t));
  const writes: Record<string, unknown>[] = [];
  const st = {
    value: { groupOrder: ['empty'] } as Record<string, unknown>,
    change(p: Record<string, unknown>) {
      writes.push(p);
      this.value = { ...this.value, ...p };
    },
  };
  return { t, api, st, writes };
}

const servers: ServerRecord[] = [
  { id: 'a', name: 'a', group: 'web', order: 0, password: 'never' } as ServerRecord,
  { id: 'b', name: 'b', group: 'web', order: 1 },
  { id: 'c', name: 'c' },
];

describe('group changes through the native store', () => {
  it('a new group is appended to groupOrder; a taken name is refused', () => {
    const { st, writes } = setup();
    expect(ops.createGroup(servers, st, ' db ')).toBeNull();
    expect(writes).toEqual([{ groupOrder: ['empty', 'web', 'db'] }]);
    expect(ops.createGroup(servers, st, 'web')).toBe('Группа «web» уже есть');
    expect(ops.createGroup(servers, st, '  ')).toBeNull();
    expect(writes.length).toBe(1);
  });

  it('renaming sends the group servers with the new name and renames the groupOrder entry', async () => {
    const { t, api, st } = setup();
    st.value.groupOrder = ['web', 'empty'];
    expect(await ops.renameGroup(api, servers, st, 'web', 'front')).toBeNull();
    expect(t.last('servers_reorder')!.args).toEqual({
      items: [
        { id: 'a', group: 'front', order: 0 },
        { id: 'b', group: 'front', order: 1 },
      ],
    });
    expect(st.value.groupOrder).toEqual(['front', 'empty']);
    expect(await ops.renameGroup(api, servers, st, 'front', 'empty')).toBe('Группа «empty» уже есть');
  });

  it('deleting asks first; a declined question changes nothing', async () => {
    const { t, api, st, writes } = setup(false);
    expect(await ops.deleteGroup(api, servers, st, 'web')).toBe(false);
    expect(t.last('servers_reorder')).toBeUndefined();
    expect(writes).toEqual([]);
    const q = t.last('plugin:dialog|message')!.args;
    expect(q).toMatchObject({ message: 'Удалить группу «web»? Серверы останутся, но окажутся без группы.', title: 'Vornik', kind: 'warning' });
  });

  it('a confirmed delete empties the group and drops it from groupOrder', async () => {
    const { t, api, st } = setup();
    st.value.groupOrder = ['web', 'empty'];
    expect(await ops.deleteGroup(api, servers, st, 'web')).toBe(true);
    expect(t.last('servers_reorder')!.args.items).toEqual([
      { id: 'a', group: '', order: 0 },
      { id: 'b', group: '', order: 1 },
    ]);
    expect(st.value.groupOrder).toEqual(['empty']);
  });
});

describe('server changes', () => {
  it('favourites are saved from the stored record and never carry a secret', async () => {
    const { t, api } = setup();
    await ops.setFavorite(api, servers, ['a'], true);
    const cfg = t.last('servers_save')!.args.cfg as Record<string, unknown>;
    expect(cfg.favorite).toBe(true);
    expect('password' in cfg).toBe(false);
    await ops.setFavorite(api, servers, ['a'], false);
    expect('favorite' in (t.last('servers_save')!.args.cfg as object)).toBe(false);
  });

  it('a drop renumbers the target group', async () => {
    const { t, api } = setup();
    await ops.dropServer(api, servers, 'c', 'web', 1);
    expect(t.last('servers_reorder')!.args.items).toEqual([
      { id: 'a', group: 'web', order: 0 },
      { id: 'c', group: 'web', order: 1 },
      { id: 'b', group: 'web', order: 2 },
    ]);
  });

  it('an import reports its answer in one message', async () => {
    const { t, api } = setup();
    const text = await ops.runImport(api, IMPORTERS[0]);
    expect(text.startsWith('Импортировано серверов: 2\n\nШлюз (ProxyJump) не распознан у серверов: x.')).toBe(true);
    expect(t.last('plugin:dialog|message')!.args.message).toBe(text);
  });
});
