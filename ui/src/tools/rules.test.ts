import { describe, expect, it } from 'vitest';
import * as R from './rules';

describe('tool verdicts', () => {
  it.each([
    ['Connection refused (os error 111)', 'в соединении отказано - на порту никто не слушает'],
    ['Таймаут 3000 мс', 'нет ответа (Таймаут 3000 мс) - порт закрыт фильтром или узел недоступен'],
    ['Connection timed out (os error 110)', 'нет ответа (Connection timed out (os error 110)) - порт закрыт фильтром или узел недоступен'],
    ['No route to host (os error 113)', 'No route to host (os error 113)'],
    ['Network is unreachable (os error 101)', 'узел или сеть недоступны'],
  ])('port failure %s', (error, why) => {
    const r = R.renderPort({ ok: false, host: 'h', port: 1, error });
    expect(r.verdict).toEqual({ tone: 'bad', text: 'Порт h:1 закрыт или недоступен' });
    expect(r.rows).toEqual([{ label: 'Причина', value: why }]);
  });

  it.each([
    [0, 'меньше 1 мс'],
    [7, '7 мс'],
    [999, '999 мс'],
    [1000, '1,0 с'],
    [12345, '12,3 с'],
  ])('duration %s', (ms, text) => expect(R.duration(ms)).toBe(text));

  it('a port answered from a server names its program', () => {
    const r = R.renderPort({ ok: true, host: 'h', port: 22, from: 'server', tool: 'nc' });
    expect(r.verdict?.text).toBe('Порт h:22 открыт');
    expect(r.rows).toContainEqual({ label: 'Откуда', value: 'с сервера, через nc' });
    expect(R.renderPort({ ok: false, host: 'h', port: 22, from: 'server', error: 'x' }).rows).toContainEqual({ label: 'Откуда', value: 'с сервера' });
  });

  it.each([
    [[22], 'Открыто 1 порт'],
    [[22, 80], 'Открыто 2 порта'],
    [[1, 2, 3, 4, 5], 'Открыто 5 портов'],
  ])('scan %j', (open, text) => {
    const r = R.renderScan({ host: 'h', from: 1, to: 1024, open, scanned: 1024, ms: 10 });
    expect(r.verdict?.text).toBe(text);
    expect(r.rows[1]).toEqual({ label: 'Диапазон', value: '1–1024, 1024 порта' });
    expect(r.sections[0].table?.rows[0][1]).toBe(open[0] === 22 ? 'SSH' : '');
  });

  it('trace hops without an address', () => {
    const r = R.renderTrace({ host: 'h', tool: 'tracepath', from_server: false, hops: [{ n: 1, addr: null, ms: null }, { n: 2, addr: '10.0.0.1', ms: 0.5 }] });
    expect(r.verdict?.text).toBe('До h: 2 узла');
    expect(r.sections[0].table?.rows).toEqual([['1', '* не ответил', ''], ['2', '10.0.0.1', '0,5 мс']]);
    expect(r.note).toMatch(/^Звёздочка/);
  });

  it.each([
    [200, 'ok'],
    [301, 'info'],
    [404, 'bad'],
  ])('http status %s', (status, tone) => {
    const r = R.renderHttp({ from_server: false, steps: [{ url: 'http://h/', status, reason: 'X', headers: [{ name: 'A', value: 'b' }], bodyBytes: 3, bodyPreview: 'abc', truncated: false, ms: 1 }] });
    expect(r.verdict).toEqual({ tone, text: `HTTP ${status} X` });
    expect(r.sections.find((s) => s.title === 'Заголовки ответа')?.table?.rows).toEqual([['A', 'b']]);
  });

  it('an HTTP answer from a server without a status', () => {
    expect(R.renderHttp({ url: 'u', from_server: true, tool: 'curl', error: 'Запрос не состоялся: x' }).verdict).toEqual({ tone: 'bad', text: 'Запрос не состоялся: x' });
  });

  it.each([
    [100, 'ok', 'Действует ещё 100 дней'],
    [29.5, 'info', 'Истекает через 29 дней'],
    [-1, 'bad', 'Сертификат истёк 1 день назад'],
  ])('certificate %s days', (days, tone, text) => {
    const now = 1_700_000_000;
    const r = R.renderTls({ certificates: [{ notBeforeTs: now - 86400, notAfterTs: now + days * 86400, san: ['a', 'b'] }] }, now);
    expect(r.verdict).toEqual({ tone, text });
    expect(r.rows.find((x) => x.label === 'Имена')?.value).toBe('a, b');
  });

  it('subnets without separate network and broadcast addresses', () => {
    expect(R.renderSubnet({ network: '10.0.0.4', prefix: 32, hostCount: 0 }).note).toBe('В сетях /31 и /32 отдельных адресов сети и широковещания нет.');
    expect(R.renderSubnet({ network: '10.0.0.0', prefix: 24, hostCount: 254 }).note).toBeUndefined();
  });

  it('hash rows are copyable', () => {
    expect(R.renderHash({ algo: 'sha256', hex: 'ab', base64: 'qw==' }).rows).toEqual([
      { label: 'SHA-256, hex', value: 'ab', copy: true },
      { label: 'Base64', value: 'qw==', copy: true },
    ]);
  });

  it.each([
    [{ alg: 'HS256' }, { exp: 1 }, 'c', 'bad', 'Подпись есть, но не проверяется: для этого нужен ключ.'],
    [{ alg: 'none' }, { exp: 4_000_000_000 }, '', 'ok', 'Подписи в токене нет.'],
  ])('jwt %j', (header, payload, signature, tone, note) => {
    const r = R.renderJwt({ header, payload, signature }, 2_000_000_000);
    expect(r.verdict?.tone).toBe(tone);
    expect(r.note).toBe(note);
  });

  it.each([
    [{ found: 0 }, 'Ничего не найдено'],
    [{ found: 21 }, 'Найдено 21 запись'],
    [{ found: 51, truncated: 'Показаны первые 50 из 51 - уточните условие поиска' }, 'Найдено 51 запись'],
  ])('ldap %j', (answer, text) => expect(R.renderLdap({ url: 'ldap://h', base: '', filter: 'f', entries: [], ms: 1, ...answer }).verdict?.text).toBe(text));

  it('a dns answer', () => {
    const r = R.renderDns({ name: 'n', addresses: ['::1', '10.0.0.1'], latencyMs: 0 });
    expect(r.verdict?.text).toBe('n: 2 адреса');
    expect(r.sections[0].table?.rows).toEqual([['::1', 'IPv6'], ['10.0.0.1', 'IPv4']]);
    expect(R.renderDns({ name: 'n', addresses: [], from: 'server', tool: 'getent' }).verdict?.text).toBe('Имя n не разрешилось');
  });

  it('only the newest run is shown', () => {
    const g = new R.RunGate();
    const first = g.start();
    const second = g.start();
    expect(g.current(first)).toBe(false);
    expect(g.current(second)).toBe(true);
  });

  it('an answer that is not an object shows only its JSON text', () => {
    expect(R.renderPort('x')).toEqual({ rows: [], sections: [], raw: '"x"' });
  });
});

describe('preselected source', () => {
  const sessions = [{ sessionId: 'a' }, { sessionId: 'b' }];
  it.each([
    ['a connected session', 'b', '', 'b'],
    ['replaces an earlier choice', 'a', 'b', 'a'],
    ['a session gone keeps the choice', 'gone', 'b', 'b'],
    ['none keeps this machine', undefined, '', ''],
  ])('%s', (_what, sessionId, current, want) => {
    expect(R.preselectedSource(sessionId, sessions, current)).toBe(want);
  });
});

describe('typed numbers', () => {
  it.each<[string, R.ToolId, Record<string, string>, Record<string, number>, Record<string, string>]>([
    ['a port with a letter O is refused, not read as the default', 'port', { port: '8O80' }, {}, { port: 'Укажите порт от 1 до 65535' }],
    ['a plain port passes', 'port', { port: ' 8080 ' }, { port: 8080 }, {}],
    ['port 0 and 70000 are out of range', 'port', { port: '70000' }, {}, { port: 'Укажите порт от 1 до 65535' }],
    ['a decimal port is refused', 'port', { port: '80.5' }, {}, { port: 'Укажите порт от 1 до 65535' }],
    ['an empty port is refused', 'port', { port: '' }, {}, { port: 'Укажите порт от 1 до 65535' }],
    ['a scan range backwards', 'scan', { scanFrom: '100', scanTo: '10' }, { scanFrom: 100, scanTo: 10 }, { scanTo: 'Начало диапазона больше конца' }],
    ['a scan of more than 1024 ports', 'scan', { scanFrom: '1', scanTo: '2000' }, { scanFrom: 1, scanTo: 2000 }, { scanTo: 'За раз можно просмотреть не больше 1024 портов, а тут 2000' }],
    ['a negative start', 'scan', { scanFrom: '-1', scanTo: '10' }, { scanTo: 10 }, { scanFrom: 'Укажите порт от 1 до 65535' }],
    ['hops above the trace limit', 'trace', { hops: '64' }, {}, { hops: 'Укажите число узлов от 1 до 30' }],
    ['an empty TLS port means 443', 'tls', { tlsPort: '' }, { tlsPort: 443 }, {}],
    ['a TLS port with letters is refused', 'tls', { tlsPort: '44x' }, {}, { tlsPort: 'Укажите порт от 1 до 65535' }],
    ['tools without numbers have none', 'dns', {}, {}, {}],
  ])('%s', (_n, tool, f, values, errors) => {
    expect(R.toolNumbers(tool, f)).toEqual({ values, errors });
  });
});
