import { useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { Icon } from '../icons/Icon';

/** The master-password screen shown inside the frame while saved secrets are locked. */
export function UnlockScreen({ api, onUnlocked }: { api: Api; onUnlocked: () => void }) {
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [wrong, setWrong] = useState<string | null>(null);

  const submit = async () => {
    if (!password || busy) return;
    setBusy(true);
    setWrong(null);
    try {
      const ok = await api.vault.unlock(password);
      if (ok === true) {
        onUnlocked();
        return;
      }
      setWrong('Неверный пароль');
    } catch (e) {
      setWrong(errorText(e));
    } finally {
      setPassword('');
      setBusy(false);
    }
  };

  return (
    <div className="unlock" data-testid="unlock">
      <div className="unlock-box">
        <div className="unlock-logo"><Icon name="logo" size={20} /> Vornik</div>
        <div className="unlock-line">Введите мастер-пароль для разблокировки</div>
        <input
          type="password"
          className={wrong ? 'field invalid' : 'field'}
          placeholder="Мастер-пароль"
          autoFocus
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && void submit()}
          data-testid="unlock-input"
        />
        <button type="button" className="btn primary" data-testid="unlock-button" disabled={busy} onClick={() => void submit()}>
          {busy ? 'Проверка…' : 'Разблокировать'}
        </button>
        {wrong && (
          <div className="error" data-testid="unlock-error">
            {wrong}
          </div>
        )}
      </div>
    </div>
  );
}
