// One rule turns any rejection into the text a view shows, so every view
// words failures the same way and none of them crashes on an odd value.

export const UNKNOWN_ERROR = 'Неизвестная ошибка';

/**
 * The system's own failure texts that reach us in English from the socket layer,
 * in the wording the rest of the program uses.
 */
const OS_TEXTS: [RegExp, string][] = [
  [/connection refused/i, 'в соединении отказано - на порту никто не слушает'],
  [/connection timed out|operation timed out|timed out/i, 'истекло время ожидания'],
  [/no route to host|host is unreachable/i, 'хост недоступен - нет маршрута'],
  [/network is unreachable/i, 'сеть недоступна'],
  [/connection reset by peer/i, 'соединение сброшено другой стороной'],
  [/name or service not known|nodename nor servname provided|temporary failure in name resolution/i, 'имя не разрешается в адрес'],
  // The resolver's words as Boost.Asio gives them.
  [/host not found \(authoritative\)/i, 'имя не найдено в DNS'],
  [/host not found \(non-authoritative\), try again later/i, 'DNS не ответил - попробуйте ещё раз позже'],
  [/the query is valid but does not have associated address data|the requested name is valid, but no data of the requested type was found/i, 'у имени нет адреса'],
];

/** A text with the system's English failure phrases put in Russian; everything else stays. */
export function localiseOsText(text: string): string {
  let out = text;
  for (const [re, ru] of OS_TEXTS) out = out.replace(re, ru);
  return out;
}

export function errorText(reason: unknown): string {
  const text = rawErrorText(reason);
  return text === UNKNOWN_ERROR ? text : localiseOsText(text);
}

function rawErrorText(reason: unknown): string {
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
