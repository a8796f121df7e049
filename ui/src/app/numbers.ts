// Whole numbers typed into a form: only plain digits count, so "8O80", "2.5", "-1" and
// "1e3" are refused next to the field instead of being read as something else.

export type Typed = { ok: true; value: number } | { ok: false; error: string };

/**
 * The number in `text` when it is a whole number from `min` to `max`; else the field's
 * refusal, "Укажите {what} от {min} до {max}". An empty field gives `empty` when one
 * is allowed (a field that falls back to a default).
 */
export function wholeNumber(text: string, min: number, max: number, what: string, empty?: number | null): Typed {
  const t = text.trim();
  if (t === '' && empty !== undefined) return { ok: true, value: empty as number };
  const n = /^\d{1,15}$/.test(t) ? Number(t) : NaN;
  if (Number.isInteger(n) && n >= min && n <= max) return { ok: true, value: n };
  return { ok: false, error: `Укажите ${what} от ${min} до ${max}` };
}
