import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { createApi } from '../bridge/api';
import { Bridge } from '../bridge/bridge';
import { FakeTransport } from '../bridge/fake';
import { SettingsDialog } from './SettingsDialog';
import { SettingsStore } from './store';

async function render(locked: string[], settings: Record<string, unknown> = {}) {
  const api = createApi(new Bridge(new FakeTransport('main')));
  const store = new SettingsStore({ get: async () => settings, set: async () => ({}), policy: async () => ({ locked }) });
  await store.load();
  const html = renderToStaticMarkup(
    <SettingsDialog api={api} store={store} settings={store.value} platform="linux" policy={{ sources: ['/etc/vornik/policy.json'], locked }} onOpenActionLog={() => {}} onClose={() => {}} />,
  );
  return html;
}

const inputOf = (html: string, testid: string) => {
  const m = new RegExp(`<input[^>]*data-testid="${testid}"[^>]*>`).exec(html);
  if (!m) throw new Error(`no ${testid}`);
  return m[0];
};

describe('settings dialog', () => {
  it('a policy that forces offline disables the closed-circuit box and names it', async () => {
    const html = await render(['offline']);
    expect(inputOf(html, 's-offline')).toContain('disabled');
    expect(inputOf(html, 's-autoReconnect')).not.toContain('disabled');
    expect(html).toContain('Политика администратора: заданы настройки: закрытый контур. Заданное ей здесь не меняется. Источник: /etc/vornik/policy.json.');
  });

  it('syslog export is disabled while the log is off', async () => {
    expect(inputOf(await render([], { actionLog: false }), 's-syslog')).toContain('disabled');
    expect(inputOf(await render([], {}), 's-syslog')).not.toContain('disabled');
  });

  it('shows the Linux shell choices and editor hint', async () => {
    const html = await render([]);
    expect(html).toContain('Shell локального терминала');
    expect(html).toContain('Авто ($SHELL)');
    expect(html).toContain('например /usr/bin/gedit');
    expect(html).toContain('Пусто - первый найденный редактор системы.');
  });

  it('marks two commands that share a combination', async () => {
    const html = await render([], { keybindings: { 'new-terminal': 'Ctrl+Shift+з' } });
    expect(html.match(/Конфликт: комбинация занята другим действием/g)?.length).toBe(2);
    expect(html).toContain('Ctrl+Shift+P <svg');
    expect(html).toContain('data-icon="warning"');
  });
});
