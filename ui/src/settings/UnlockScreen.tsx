// Shown inside the main frame while the stored secrets are locked.

import { useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';

export function UnlockScreen({ api, onUnlocked }: { api: Api; onUnlocked: () => void }) {
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [bad, setBad] = useState<string | null>(null);
  const submit = async () => {
    if (!password || busy) return;
    setBusy(true);
    try {
      const ok = await api.vault.unlock(password);
      if (ok === true) onUnlocked();
      else {
        setBad('Неверный пароль');
        setPassword('');
      }
    } catch (e) {
      setBad(errorText(e));
      setPassword('');
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="unlock" data-testid="unlock">
      <div className="unlock-logo">⌁ Vornik</div>
      <div>Введите мастер-пароль для разблокировки</div>
      <input
        autoFocus
        type="password"
        className={bad ? 'invalid' : ''}
        placeholder="Мастер-пароль"
        value={password}
        data-testid="unlock-input"
        onChange={(e) => setPassword(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && void submit()}
      />
      <button type="button" className="primary" data-testid="unlock-button" disabled={busy} onClick={() => void submit()}>
        {busy ? 'Проверка…' : 'Разблокировать'}
      </button>
      {bad && (
        <div className="error" data-testid="unlock-error">
          {bad}
        </div>
      )}
    </div>
  );
}
