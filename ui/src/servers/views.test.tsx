import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { EmptyMain } from './EmptyMain';
import { IMPORTERS, offeredImporters } from './importers';
import { createApi } from '../bridge/api';
import { Bridge } from '../bridge/bridge';
import { FakeTransport } from '../bridge/fake';
import { SettingsStore } from '../settings/store';
import { ServerRail } from './ServerRail';
import type { ServerRecord } from './model';

const noop = () => {};

describe('empty main area', () => {
  it('without servers offers the imports, manual add and the local terminal', () => {
    const html = renderToStaticMarkup(
      <EmptyMain hasServers={false} importers={IMPORTERS} forbidLocalTerminal={false} onImport={noop} onAddServer={noop} onLocalTerminal={noop} />,
    );
    for (const t of [
      'Серверов пока нет. Быстрее всего - забрать те, что уже',
      'настроены на этой машине.',
      'Импорт из ~/.ssh/config',
      'Импорт сессий PuTTY',
      'Импорт SecureCRT',
      'Добавить сервер вручную',
      'Локальный терминал работает и без настройки.',
      'Открыть локальный терминал',
    ])
      expect(html).toContain(t);
  });

  it('hides the local terminal when the policy forbids it, and shows only the stores that exist', () => {
    const html = renderToStaticMarkup(
      <EmptyMain hasServers={false} importers={offeredImporters('linux', new Set())} forbidLocalTerminal onImport={noop} onAddServer={noop} onLocalTerminal={noop} />,
    );
    expect(html).not.toContain('Открыть локальный терминал');
    expect(html).not.toContain('PuTTY');
    expect(html).toContain('Импорт из ~/.ssh/config');
  });

  it('with servers asks to pick one on the left', () => {
    const html = renderToStaticMarkup(<EmptyMain hasServers importers={IMPORTERS} forbidLocalTerminal={false} onImport={noop} onAddServer={noop} onLocalTerminal={noop} />);
    expect(html).toContain('Выберите сервер слева для подключения по SSH');
    expect(html).toContain('или откройте локальный терминал.');
    expect(html).not.toContain('Импорт');
  });
});


function rail(servers: ServerRecord[], settings: Record<string, unknown> = {}) {
  const api = createApi(new Bridge(new FakeTransport('main')));
  const store = new SettingsStore({ get: async () => ({}), set: async () => ({}), policy: async () => ({}) });
  return renderToStaticMarkup(
    <ServerRail
      api={api}
      servers={servers}
      store={store}
      settings={settings}
      importers={IMPORTERS}
      reload={async () => {}}
      onOpenServer={noop}
      onEdit={noop}
      onGroupSettings={noop}
    />,
  );
}

describe('server rail', () => {
  it('says how to add a server when there is none', () => {
    expect(rail([])).toContain('Серверов пока нет. Нажмите «+» или кликните правой кнопкой.');
  });

  it('shows groups in order with an empty named group and "Без группы" last, favourites and environments marked', () => {
    const html = rail([{ id: '1', name: 'web', host: 'h', username: 'u', group: 'prod', favorite: true, env: 'prod' }, { id: '2', name: 'solo', host: 'h2', username: 'u' }], {
      groupOrder: ['empty'],
    });
    const order = ['empty', 'prod', 'Без группы'].map((t) => html.indexOf(`>${t}<`));
    expect(order.every((i) => i >= 0)).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    expect(html).toContain('title="В избранном"');
    expect(html).toContain('>PROD<');
    expect(html).toContain('u@h');
  });

  it('draws a window of a 2,000-server list, not every row', () => {
    const many = Array.from({ length: 2000 }, (_, i) => ({ id: `s${i}`, name: `srv-${i}`, host: 'h', username: 'u' }));
    const drawn = rail(many).match(/data-testid="rail-server"/g)?.length ?? 0;
    expect(drawn).toBeGreaterThan(10);
    expect(drawn).toBeLessThan(60);
  });
});
