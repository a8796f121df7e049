// A whole-number field that keeps what the user typed, says beside it what is wrong,
// and hands its owner only numbers that pass.
import { useEffect, useState } from 'react';
import { wholeNumber } from './numbers';

export interface NumberFieldProps {
  label: string;
  value: number | null | undefined;
  min: number;
  max: number;
  /** The thing to name in the refusal ("порт", "число повторов"). */
  what: string;
  /** What an empty field means; without it an empty field is refused. */
  empty?: number | null;
  placeholder?: string;
  className?: string;
  testId?: string;
  onValue: (n: number | null) => void;
  /** Told the refusal text while the field holds one, null once it passes again. */
  onProblem?: (error: string | null) => void;
}

const shown = (v: number | null | undefined) => (v === null || v === undefined ? '' : String(v));

export function NumberField(p: NumberFieldProps) {
  const [text, setText] = useState(() => shown(p.value));
  const check = wholeNumber(text, p.min, p.max, p.what, p.empty);
  const error = check.ok ? null : check.error;
  // A new value from outside (another record opened) replaces what was typed.
  useEffect(() => {
    const now = wholeNumber(text, p.min, p.max, p.what, p.empty);
    if (!now.ok || now.value !== (p.value ?? p.empty ?? null)) setText(shown(p.value));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.value]);
  useEffect(() => {
    p.onProblem?.(error);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [error]);
  useEffect(() => () => p.onProblem?.(null), []); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <label className={`${p.className ?? 'number-field'}${error ? ' invalid' : ''}`}>
      <span>{p.label}</span>
      <input
        inputMode="numeric"
        value={text}
        placeholder={p.placeholder}
        aria-invalid={error ? true : undefined}
        data-testid={p.testId}
        onChange={(e) => {
          setText(e.target.value);
          const r = wholeNumber(e.target.value, p.min, p.max, p.what, p.empty);
          if (r.ok) p.onValue(r.value);
        }}
      />
      {error && (
        <span className="field-error" role="alert" data-testid={p.testId ? `${p.testId}-error` : undefined}>
          {error}
        </span>
      )}
    </label>
  );
}
