import { useEffect, useRef } from 'react';
import { Modal } from '../app/Modal';
import type { HostKeyPrompt } from './queue';

/** The question about a server key that is new or has changed; refusing is the default. */
export function HostKeyDialog({ prompt, answer }: { prompt: HostKeyPrompt; answer: (accept: boolean) => void }) {
  const refuse = useRef<HTMLButtonElement>(null);
  useEffect(() => refuse.current?.focus(), [prompt.requestId]);
  const changed = prompt.kind === 'changed';
  return (
    <Modal title={changed ? 'Ключ сервера изменился' : 'Незнакомый сервер'} onOutside={() => answer(false)} testId="hostkey-dialog" sessionQuestion>
      {changed ? (
        <p>
          Отпечаток ключа <b>{prompt.host}</b> не совпадает с запомненным. Бывает после переустановки сервера, но так же выглядит и
          перехват соединения. Если сервер не меняли - откажитесь.
        </p>
      ) : (
        <p>
          Первое подключение к <b>{prompt.host}</b>. Сверьте отпечаток с тем, что показывает сервер:{' '}
          <code>ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub</code>
        </p>
      )}
      {changed ? (
        <>
          <label className="field-label">Запомненный ранее</label>
          <input className="field mono" readOnly value={prompt.previous} />
          <label className="field-label">Новый отпечаток</label>
          <input className="field mono" readOnly value={prompt.fingerprint} />
        </>
      ) : (
        <>
          <label className="field-label">Отпечаток ключа</label>
          <input className="field mono" readOnly value={prompt.fingerprint} data-testid="hostkey-fingerprint" />
        </>
      )}
      <div className="modal-buttons">
        <button type="button" className="btn" ref={refuse} onClick={() => answer(false)} data-testid="hostkey-refuse">
          Отказаться
        </button>
        <button type="button" className={changed ? 'btn danger' : 'btn primary'} onClick={() => answer(true)} data-testid="hostkey-accept">
          {changed ? 'Всё равно доверять' : 'Доверять и запомнить'}
        </button>
      </div>
    </Modal>
  );
}
