import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { EmptyMain } from './EmptyMain';
import { IMPORTERS, offeredImporters } from './importers';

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
