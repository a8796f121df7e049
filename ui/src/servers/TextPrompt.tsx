import { useState } from 'react';
import { DialogBox } from '../app/Modal';

/** Asks for one line of text inside the page; Enter confirms, Escape cancels. */
export function TextPrompt({
  title,
  initial = '',
  placeholder,
  onSubmit,
  onCancel,
}: {
  title: string;
  initial?: string;
  placeholder?: string;
  /** Returns an error text to keep the prompt open, or null to close it. */
  onSubmit: (text: string) => Promise<string | null> | string | null;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    const e = await onSubmit(text);
    if (e) setError(e);
  };
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <DialogBox onCancel={onCancel} className="modal small" aria-label={title} data-testid="text-prompt">
        <div className="modal-title">{title}</div>
        <input
          autoFocus
          value={text}
          placeholder={placeholder ?? title}
          data-testid="text-prompt-input"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void submit();
            if (e.key === 'Escape') onCancel();
          }}
        />
        {error && <div className="error">{error}</div>}
        <div className="modal-actions">
          <button type="button" onClick={onCancel}>
            Отмена
          </button>
          <button type="button" className="primary" data-testid="text-prompt-ok" onClick={() => void submit()}>
            OK
          </button>
        </div>
      </DialogBox>
    </div>
  );
}
