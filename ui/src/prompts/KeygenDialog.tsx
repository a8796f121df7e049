import { useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { Modal } from '../app/Modal';
import { keygenParams } from './queue';
import { Icon } from '../icons/Icon';

export interface SshSessionChoice {
  sessionId: string;
  title: string;
}

interface Key {
  privateKey: string;
  publicKey: string;
}

/** Makes an Ed25519 key pair, saves it and installs its public half; the key lives only while the dialog is open. */
export function KeygenDialog({ api, sessions, onClose }: { api: Api; sessions: SshSessionChoice[]; onClose: () => void }) {
  const [comment, setComment] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [key, setKey] = useState<Key | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [target, setTarget] = useState('');

  const generate = async () => {
    setBusy(true);
    setNote(null);
    try {
      setKey(await api.keygen.generate({ ...keygenParams(comment, passphrase) }));
    } catch (e) {
      setNote('Ошибка генерации: ' + errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const copy = async () => {
    if (!key) return;
    try {
      await api.clipboard.write(key.publicKey);
      setNote('Публичный ключ скопирован в буфер обмена.');
    } catch (e) {
      setNote(errorText(e));
    }
  };

  const save = async () => {
    if (!key) return;
    try {
      const r = (await api.keygen.save(key, 'id_ed25519')) as { saved?: boolean; privatePath?: string; publicPath?: string };
      if (r && r.saved) setNote(`Сохранено: ${r.privatePath} и ${r.publicPath}`);
    } catch (e) {
      setNote(errorText(e));
    }
  };

  const install = async () => {
    if (!key || !target) return;
    const title = sessions.find((s) => s.sessionId === target)?.title || 'сервер';
    try {
      await api.keygen.install(target, key.publicKey);
      setNote(`Публичный ключ установлен на «${title}».`);
    } catch (e) {
      setNote('Ошибка установки: ' + errorText(e));
    }
  };

  return (
    <Modal title="Генерация SSH-ключа" onOutside={onClose} testId="keygen-dialog" wide>
      <label className="field-label">Тип ключа</label>
      <select className="field" value="ed25519" onChange={() => {}}>
        <option value="ed25519">Ed25519 (рекомендуется)</option>
        <option value="rsa" disabled>
          RSA — временно отключён
        </option>
      </select>
      <div className="hint">RSA временно отключён до исправления уязвимости в криптографической зависимости.</div>
      <label className="field-label">Комментарий (метка ключа)</label>
      <input className="field" placeholder="user@machine" value={comment} onChange={(e) => setComment(e.target.value)} />
      <label className="field-label">Парольная фраза (необязательно)</label>
      <input className="field" type="password" placeholder="Шифрует приватный ключ" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
      <div className="modal-buttons left">
        <button type="button" className="btn primary" disabled={busy} onClick={() => void generate()}>
          {busy ? 'Генерация…' : key ? 'Сгенерировать заново' : 'Сгенерировать'}
        </button>
      </div>
      {key && (
        <>
          <label className="field-label">Публичный ключ</label>
          <textarea className="field mono" readOnly rows={3} value={key.publicKey} />
          <div className="modal-buttons left">
            <button type="button" className="btn" onClick={() => void copy()}>
              <Icon name="copy" /> Копировать
            </button>
            <button type="button" className="btn" onClick={() => void save()}>
              <Icon name="save" /> Сохранить на диск
            </button>
          </div>
          <label className="field-label">Установить на подключённый сервер (ssh-copy-id)</label>
          {sessions.length === 0 ? (
            <div className="hint">Нет активных SSH-сессий. Подключитесь к серверу, чтобы установить ключ.</div>
          ) : (
            <div className="hrow">
              <select className="field" value={target} onChange={(e) => setTarget(e.target.value)}>
                <option value="">- Выберите сессию -</option>
                {sessions.map((s) => (
                  <option key={s.sessionId} value={s.sessionId}>
                    {s.title}
                  </option>
                ))}
              </select>
              <button type="button" className="btn" disabled={!target} onClick={() => void install()}>
                Установить ключ
              </button>
            </div>
          )}
        </>
      )}
      {note && <div className="note">{note}</div>}
      <div className="modal-buttons">
        <button type="button" className="btn" onClick={onClose}>
          Закрыть
        </button>
      </div>
    </Modal>
  );
}
