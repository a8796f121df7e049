// Setting up the server's RDP side: installing xrdp, starting its service (or turning
// on Windows Remote Desktop), and what the detection says about the server.
import { useState } from 'react';
import type { ToolProps } from '../shared/tool';
import { errorText } from '../bridge/errors';
import { rdpSetupNotes } from './setup';

type Obj = Record<string, any>;

export function RdpSetup(p: ToolProps & { detection: Obj | null; redetect(): void; back(): void }) {
  const d = p.detection;
  const [sudo, setSudo] = useState('');
  const [openFirewall, setOpenFirewall] = useState(false);
  const [busy, setBusy] = useState('');
  const [installNote, setInstallNote] = useState('');
  const [startNote, setStartNote] = useState('');
  const installed: Obj[] = Array.isArray(d?.installed) ? d!.installed : [];
  const pm = String(d?.packageManager ?? '');
  const sudoMode = String(d?.sudo ?? '');
  const noPw = sudoMode === 'без пароля';
  const windows = d?.windows === true;
  const run = async (what: 'install' | 'start') => {
    setBusy(what);
    const show = what === 'install' ? setInstallNote : setStartNote;
    try {
      const r = what === 'install' ? await p.api.desktop.rdpInstall(p.sessionId, pm, sudo) : await p.api.desktop.rdpStart(p.sessionId, sudo, openFirewall);
      if (r.ok) {
        show(what === 'install' ? 'Поставили. Осталось запустить службу.' : 'Служба запущена - можно подключаться.');
        p.redetect();
      } else show(String(r.error || 'не получилось'));
    } catch (e) {
      show(errorText(e) || 'не получилось');
    }
    setBusy('');
  };
  const notes = rdpSetupNotes(d);
  return (
    <div className="tool-panel desktop-setup" data-testid="desktop-rdp-setup-view">
      <div className="tool-head">
        <button type="button" onClick={p.back} data-testid="desktop-setup-back">{' Назад'}</button>
        <strong>{' Настройка RDP'}</strong>
      </div>
      <div>{d ? String(d.summary ?? '') : 'Смотрю, что там с RDP…'}</div>
      <div className="muted">
        {installed.length ? 'Найдено: ' + installed.map((i) => i.name).join(', ') : 'xrdp не найден'}
        {d?.service ? ' · служба: ' + String(d.service) : ''}
        {pm && ' · пакеты ставит ' + pm}
      </div>
      {!windows && (
        <label>
          Пароль sudo{' '}
          <input type="password" value={sudo} placeholder={noPw ? 'без пароля' : ''} onChange={(e) => setSudo(e.target.value)} data-testid="desktop-rdp-sudo" />
          <span className="muted"> Для установки и запуска службы</span>
        </label>
      )}
      {d && !installed.length && !windows && !d.canInstall && (
        <div>
          Установка отсюда недоступна:{' '}
          {pm === 'pacman' ? 'в основных хранилищах Arch пакета xrdp нет, только в AUR.' : 'не найден менеджер пакетов или нет прав sudo.'}
        </div>
      )}
      {d && d.canInstall && (
        <section>
          <h4>Установить xrdp</h4>
          <div className="muted">Ставится вместе с xorgxrdp.</div>
          <button type="button" disabled={!!busy || (!sudo && !noPw)} onClick={() => void run('install')} data-testid="desktop-rdp-install">
            {busy === 'install' ? 'Ставлю…' : 'Поставить xrdp'}
          </button>
          {installNote && <div data-testid="desktop-rdp-install-note">{installNote}</div>}
        </section>
      )}
      {d && (installed.length > 0 || windows) && (
        <section>
          <h4>{windows ? 'Включить удалённый рабочий стол' : 'Запустить рабочий стол'}</h4>
          <div className="muted">
            {windows ? 'Снимет запрет в настройках системы и поднимет службу.' : 'Служба включится и будет подниматься при старте сервера.'}
          </div>
          <label>
            <input type="checkbox" checked={openFirewall} onChange={(e) => setOpenFirewall(e.target.checked)} data-testid="desktop-rdp-firewall" /> Открыть доступ к рабочему столу
            из сети
          </label>
          <div className="muted">
            Для Vornik это не нужно: он подключается каналом внутри SSH-сессии, к петле самого сервера. Галочка открывает порт 3389 наружу - для других
            программ, вроде обычного mstsc.
          </div>
          <button type="button" disabled={!!busy || (!windows && !sudo && !noPw)} onClick={() => void run('start')} data-testid="desktop-rdp-start">
            {busy === 'start' ? 'Включаю…' : windows ? 'Включить' : 'Запустить и включить'}
          </button>
          {startNote && <div data-testid="desktop-rdp-start-note">{startNote}</div>}
        </section>
      )}
      {notes.map((n) => (
        <div className="muted" key={n}>
          {n}
        </div>
      ))}
    </div>
  );
}
