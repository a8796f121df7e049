import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { createApi } from '../bridge/api';
import { Bridge } from '../bridge/bridge';
import { FakeTransport } from '../bridge/fake';
import { UnlockScreen } from '../app/UnlockScreen';
import { StatusBar } from '../status/StatusBar';
import { HostKeyDialog } from './HostKeyDialog';
import { KiDialog } from './KiDialog';

const text = (html: string) => html.replace(/<[^>]+>/g, '').replace(/&quot;/g, '"');

describe('connection prompts', () => {
  it('a new key names the host, the check command and the fingerprint field', () => {
    const html = renderToStaticMarkup(
      <HostKeyDialog prompt={{ requestId: 'r', host: 'h:22', fingerprint: 'SHA256:abc', previous: '', kind: 'new' }} answer={() => {}} />,
    );
    expect(text(html)).toContain('Незнакомый сервер');
    expect(text(html)).toContain('Первое подключение к h:22. Сверьте отпечаток с тем, что показывает сервер: ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub');
    expect(html).toContain('value="SHA256:abc"');
    expect(text(html)).toContain('Доверять и запомнить');
  });

  it('a changed key warns, shows both fingerprints and a dangerous accept', () => {
    const html = renderToStaticMarkup(
      <HostKeyDialog prompt={{ requestId: 'r', host: 'h:22', fingerprint: 'NEW', previous: 'OLD', kind: 'changed' }} answer={() => {}} />,
    );
    expect(text(html)).toContain(
      'Отпечаток ключа h:22 не совпадает с запомненным. Бывает после переустановки сервера, но так же выглядит и перехват соединения. Если сервер не меняли - откажитесь.',
    );
    expect(html).toContain('value="OLD"');
    expect(html).toContain('value="NEW"');
    expect(html).toMatch(/class="btn danger"[^>]*>Всё равно доверять</);
  });

  it('keyboard-interactive fields follow echo', () => {
    const html = renderToStaticMarkup(
      <KiDialog prompt={{ id: 's', prompts: [{ prompt: 'Код:', echo: true }, { prompt: 'Пароль:', echo: false }] }} answer={() => {}} />,
    );
    expect(text(html)).toContain('Сервер запрашивает дополнительные данные (2FA / OTP / пароль).');
    expect(html).toMatch(/type="text"[^>]*data-testid="ki-field-0"/);
    expect(html).toMatch(/type="password"[^>]*data-testid="ki-field-1"/);
  });
});

describe('frame texts', () => {
  const api = createApi(new Bridge(new FakeTransport('main')));

  it('the unlock screen', () => {
    const html = renderToStaticMarkup(<UnlockScreen api={api} onUnlocked={() => {}} />);
    const t = text(html);
    expect(t).toContain(' Vornik');
    expect(html).toContain('data-icon="logo"');
    expect(t).toContain('Введите мастер-пароль для разблокировки');
    expect(t).toContain('Разблокировать');
  });

  it('the status bar of an unsaved editor tab and of no pane', () => {
    const editor = { key: 'k', title: 'x', kind: 'editor' as const, sftpOpen: false, workspace: 'terminal' as const, editor: { sessionId: 's', remotePath: '/etc/hosts' }, dirty: true };
    expect(text(renderToStaticMarkup(<StatusBar api={api} tab={editor} pane={undefined} server={undefined} broadcast={false} broadcastTargets={0} />))).toContain(
      ' Редактор/etc/hosts Несохранено',
    );
    expect(text(renderToStaticMarkup(<StatusBar api={api} tab={undefined} pane={undefined} server={undefined} broadcast={true} broadcastTargets={2} />))).toContain(
      ' Broadcast → 2',
    );
  });
});
