import { describe, expect, it } from 'vitest';
import { errorText, localiseOsText } from './errors';

describe('errorText', () => {
  const cyclic: Record<string, unknown> = { a: 1 };
  cyclic.self = cyclic;
  it.each<[string, unknown, string]>([
    ['text stays unchanged', 'Нет соединения: timeout', 'Нет соединения: timeout'],
    ['empty text stays empty', '', ''],
    ['Error gives its message', new Error('сбой'), 'сбой'],
    ['TypeError gives its message', new TypeError('bad'), 'bad'],
    ['object with text message', { message: 'Отказано', phase: 'auth' }, 'Отказано'],
    ['object without message is JSON', { code: 5, reason: 'x' }, '{"code":5,"reason":"x"}'],
    ['object whose message is no text is JSON', { message: 42 }, '{"message":42}'],
    ['array is JSON', [1, 'a'], '[1,"a"]'],
    ['number is its text', 404, '404'],
    ['boolean is its text', false, 'false'],
    ['null is unknown', null, 'Неизвестная ошибка'],
    ['undefined is unknown', undefined, 'Неизвестная ошибка'],
    ['cyclic object falls back to its text form', cyclic, '[object Object]'],
  ])('%s', (_name, input, expected) => {
    expect(errorText(input)).toBe(expected);
  });
});

describe('system failure texts in Russian', () => {
  it.each<[string, string]>([
    ['Не удалось подключиться к 10.0.0.1:22: Connection refused', 'Не удалось подключиться к 10.0.0.1:22: в соединении отказано - на порту никто не слушает'],
    ['connect: Connection timed out', 'connect: истекло время ожидания'],
    ['No route to host', 'хост недоступен - нет маршрута'],
    ['Network is unreachable', 'сеть недоступна'],
    ['read: Connection reset by peer', 'read: соединение сброшено другой стороной'],
    ['getaddrinfo: Name or service not known', 'getaddrinfo: имя не разрешается в адрес'],
    ['Подключение к nohost.example не удалось: Host not found (authoritative)', 'Подключение к nohost.example не удалось: имя не найдено в DNS'],
    ['Host not found (non-authoritative), try again later', 'DNS не ответил - попробуйте ещё раз позже'],
    ['The query is valid but does not have associated address data', 'у имени нет адреса'],
    ['Превышено время ожидания: connect', 'Превышено время ожидания: connect'],
    ['Ключ хоста отклонён', 'Ключ хоста отклонён'],
  ])('%s', (raw, shown) => {
    expect(localiseOsText(raw)).toBe(shown);
    expect(errorText({ message: raw })).toBe(shown);
  });
});
