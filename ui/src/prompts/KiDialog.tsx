import { useState } from 'react';
import { Modal } from '../app/Modal';
import { enterSubmits, kiAnswers, type KiPrompt } from './queue';

/** Questions the server asks during login (second factors, codes, passwords). */
export function KiDialog({ prompt, answer }: { prompt: KiPrompt; answer: (answers: string[]) => void }) {
  const [values, setValues] = useState<string[]>(() => prompt.prompts.map(() => ''));
  const count = prompt.prompts.length;
  const send = () => answer(kiAnswers(values, count, false));
  const cancel = () => answer([]);
  return (
    <Modal title="Требуется дополнительная аутентификация" onOutside={cancel} testId="ki-dialog" sessionQuestion>
      <div
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            cancel();
          }
        }}
      >
        <p>Сервер запрашивает дополнительные данные (2FA / OTP / пароль).</p>
        {prompt.prompts.map((p, i) => (
          <div key={i}>
            <label className="field-label">{p.prompt}</label>
            <input
              className="field"
              type={p.echo ? 'text' : 'password'}
              autoFocus={i === 0}
              value={values[i] ?? ''}
              onChange={(e) => setValues((v) => v.map((x, j) => (j === i ? e.target.value : x)))}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  if (enterSubmits(i, count)) send();
                }
              }}
              data-testid={`ki-field-${i}`}
            />
          </div>
        ))}
        <div className="modal-buttons">
          <button type="button" className="btn" onClick={cancel}>
            Отмена
          </button>
          <button type="button" className="btn primary" onClick={send} data-testid="ki-submit">
            Подтвердить
          </button>
        </div>
      </div>
    </Modal>
  );
}
