// One rule turns any rejection into the text a view shows, so every view
// words failures the same way and none of them crashes on an odd value.

export const UNKNOWN_ERROR = 'Неизвестная ошибка';

export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason === null || reason === undefined) return UNKNOWN_ERROR;
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'object') {
    const message = (reason as { message?: unknown }).message;
    if (typeof message === 'string') return message;
    try {
      const json = JSON.stringify(reason);
      if (json !== undefined) return json;
    } catch {
      // A cyclic value has no JSON form; its text form still says something.
    }
  }
  return String(reason);
}
