import { describe, expect, it } from 'vitest';
import {
  checkPasswords,
  DEFAULT_FONT,
  fontChoices,
  fontListCaption,
  installedShells,
  listedNames,
  passwordMinimum,
  sameFontList,
  fontCaption,
  FONTS,
  importSummary,
  knownHostsImportText,
  knownHostsLine,
  policyLines,
  previewSummary,
  sftpColumns,
  sftpConcurrencyShown,
  shellChoices,
  skippedSettingsText,
  syslogPort,
  syslogToggle,
  thresholdPatch,
  vaultOutcome,
} from './logic';

describe('policy summary', () => {
  it('lists forced settings, the allow-list and the flags in order', () => {
    expect(
      policyLines({
        sources: ['/etc/vornik/policy.json'],
        locked: { offline: true, actionLog: true, customKey: 1 },
        allowedHosts: ['*.corp', '10.0.0.0/8'],
        forbidSavedPasswords: true,
        forbidLocalTerminal: true,
      }),
    ).toEqual([
      'Политика администратора: заданы настройки: закрытый контур, журнал действий, customKey; подключаться можно только к: *.corp, 10.0.0.0/8; пароли не сохраняются и спрашиваются при подключении; локальный терминал запрещён. Заданное ей здесь не меняется. Источник: /etc/vornik/policy.json.',
    ]);
  });
  it.each<[Parameters<typeof policyLines>[0], string[]]>([
    [{ sources: ['a', 'b'] }, ['Политика администратора: без ограничений. Заданное ей здесь не меняется. Источник: a, b.']],
    [{ sources: ['a'], allowedHosts: [] }, ['Политика администратора: подключаться нельзя ни к одному серверу. Заданное ей здесь не меняется. Источник: a.']],
    [{ sources: [], error: 'права файла' }, ['Политика администратора не применена: права файла']],
    [{ sources: [] }, []],
    [null, []],
  ])('%j', (p, lines) => expect(policyLines(p)).toEqual(lines));
  it('a list of forced keys names them like an object of keys', () => {
    expect(policyLines({ sources: ['s'], locked: ['offline'] })[0]).toContain('заданы настройки: закрытый контур');
  });
});

describe('controls', () => {
  it('shows a font list by its first name without quotes', () => {
    expect(FONTS.map(fontCaption)).toEqual(['Cascadia Code', 'Consolas', 'JetBrains Mono', 'Fira Code', 'Courier New']);
  });
  it('offers the Linux shells on a platform that is not Windows', () => {
    expect(shellChoices('linux').label).toBe('Shell локального терминала');
    expect(shellChoices('linux').options.map((o) => o[0])).toEqual(['auto', 'bash', 'zsh', 'fish']);
    expect(shellChoices('windows').options.length).toBe(5);
  });
  it.each<[unknown, number]>([
    [undefined, 4],
    [0, 1],
    [12, 8],
    [3, 3],
    ['x', 4],
  ])('sftp concurrency %j shows %d', (v, n) => expect(sftpConcurrencyShown(v)).toBe(n));
  it('a column change writes all five keys with the name always on', () => {
    expect(sftpColumns({ mode: false }, 'size', false)).toEqual({ name: true, ext: true, mode: false, size: false, mtime: true });
    expect(sftpColumns(undefined, 'name', false).name).toBe(true);
  });
  it.each<[string, 'warn' | 'bad', string, unknown]>([
    ['load', 'warn', '0,8', { load: { warn: 0.8, bad: 1 } }],
    ['cpu', 'bad', '90', { cpu: { warn: 60, bad: 90 } }],
    ['cpu', 'bad', '-5', null],
    ['cpu', 'bad', 'много', null],
  ])('threshold %s.%s = %j', (m, w, text, out) => expect(thresholdPatch({}, m, w, text)).toEqual(out));
  it('a threshold keeps the other stored values', () => {
    expect(thresholdPatch({ mem: { warn: 50, bad: 70 } }, 'mem', 'warn', '55')).toEqual({ mem: { warn: 55, bad: 70 } });
  });
  it('turning syslog on keeps stored values, else uses port 514 over UDP', () => {
    expect(syslogToggle(undefined, true)).toEqual({ enabled: true, host: '', port: 514, protocol: 'udp' });
    expect(syslogToggle({ host: 'siem', port: 6514, protocol: 'tcp', enabled: false }, true)).toEqual({ enabled: true, host: 'siem', port: 6514, protocol: 'tcp' });
    expect(syslogToggle({ host: 'siem' }, false)).toEqual({ host: 'siem', enabled: false });
  });
  it.each<[string, number]>([
    ['6514', 6514],
    ['0', 514],
    ['70000', 514],
    ['abc', 514],
  ])('syslog port %j', (t, n) => expect(syslogPort(t)).toBe(n));
});

describe('security and storage texts', () => {
  it.each<[Parameters<typeof checkPasswords>[0], string, string, string | null]>([
    ['enable', 'a', 'b', 'Пароли не совпадают'],
    ['enable', '', '', ''],
    ['enable', 'pw', 'pw', null],
    ['export', 'x', 'y', 'Пароли не совпадают'],
    ['disable', 'pw', '', null],
    ['import', 'pw', 'other', null],
  ])('%s with %j / %j', (a, p, r, out) => expect(checkPasswords(a, p, r)).toBe(out));

  it('backup preview and import summaries', () => {
    expect(previewSummary({ servers: 2, snippets: 1, workspaces: 0, tasks: 3, keysRemapped: 1 })).toBe(
      'Серверов: 2, сниппетов: 1, профилей: 0, задач: 3. Путей к ключам будет поправлено: 1.',
    );
    expect(importSummary({ servers: 2, snippets: 0, workspaces: 1, tasks: 0, keysRemapped: 0, proxyCommandsEnabled: 1 })).toBe(
      'Импортировано серверов: 2, сниппетов: 0, профилей: 1, задач: 0; команд-посредников разрешено: 1',
    );
    expect(skippedSettingsText({ skippedSettings: ['actionLogSyslog', 'externalEditor', 'localShell', 'other'] })).toBe(
      'Не перенесены настройки: отправка журнала в syslog, внешний редактор, shell локального терминала, other - задайте их на этой машине сами.',
    );
    expect(skippedSettingsText({})).toBeNull();
  });
  it('known hosts and vault answers', () => {
    expect(knownHostsLine(0)).toBe('Пока пусто: отпечаток запоминается после подтверждения при подключении.');
    expect(knownHostsLine(3)).toBe('Хостов: 3. Забыть - и при следующем подключении ключ спросят заново.');
    expect(knownHostsImportText({ imported: 0 })).toBe('Новых записей не нашлось');
    expect(knownHostsImportText({ imported: 4 })).toBe('Импортировано записей: 4');
    expect(vaultOutcome({ ok: true }, 'Мастер-пароль включён')).toEqual({ ok: true, text: 'Мастер-пароль включён' });
    expect(vaultOutcome({ ok: false, error: 'слишком короткий' }, '')).toEqual({ ok: false, text: 'слишком короткий' });
    expect(vaultOutcome(null, '').text).toBe('Ошибка');
  });
});

describe('what this machine offers', () => {
  const has = (names: string[]) => (family: string) => names.includes(family);
  it.each<[string, string, string[], string[]]>([
    ['the default list once, whatever its spacing when stored', DEFAULT_FONT.replace(/, /g, ','), [], [DEFAULT_FONT.replace(/, /g, ',')]],
    ['fonts that are installed', DEFAULT_FONT, ['JetBrains Mono', 'Courier New'], [DEFAULT_FONT, '"JetBrains Mono", monospace', '"Courier New", monospace']],
    ['a stored font outside the table comes first', 'Hack, monospace', [], ['Hack, monospace', DEFAULT_FONT]],
    ['a stored table font stays even when missing', 'Consolas, monospace', [], [DEFAULT_FONT, 'Consolas, monospace']],
  ])('%s', (_n, stored, installed, choices) => expect(fontChoices(stored, has(installed))).toEqual(choices));

  it('the default list is named by its first installed font', () => {
    expect(fontListCaption(DEFAULT_FONT, has(['DejaVu Sans Mono', 'Liberation Mono']))).toBe('DejaVu Sans Mono');
    expect(fontListCaption(DEFAULT_FONT, has([]))).toBe('Cascadia Code');
    expect(sameFontList('"Fira Code",monospace', "'fira code', monospace")).toBe(true);
  });

  const linux = shellChoices('linux').options;
  it.each<[string, Map<string, Set<string>> | null, unknown, string[]]>([
    ['only bash installed', new Map([['/bin', new Set(['bash', 'sh'])], ['/usr/bin', new Set(['vim'])]]), undefined, ['auto', 'bash']],
    ['zsh and fish installed', new Map([['/bin', new Set(['bash', 'zsh'])], ['/usr/bin', new Set(['fish'])]]), undefined, ['auto', 'bash', 'zsh', 'fish']],
    ['a stored shell stays', new Map([['/bin', new Set(['bash'])], ['/usr/bin', new Set()]]), 'fish', ['auto', 'bash', 'fish']],
    ['no listing: all offered', null, undefined, ['auto', 'bash', 'zsh', 'fish']],
    ['an unlisted folder does not hide its shells', new Map([['/bin', new Set(['bash'])]]), undefined, ['auto', 'bash', 'fish']],
  ])('%s', (_n, listed, stored, ids) => expect(installedShells(linux, listed, stored).map(([v]) => v)).toEqual(ids));

  it('reads the names of a folder listing', () => {
    expect([...(listedNames({ path: '/bin', entries: [{ name: 'bash' }, { name: 3 }, {}] }) ?? [])]).toEqual(['bash']);
    expect(listedNames('nope')).toBeNull();
  });

  it('says the minimum of a new password first', () => {
    expect(passwordMinimum('enable')).toMatch(/12 символов/);
    expect(passwordMinimum('export')).toMatch(/8 символов/);
    expect(passwordMinimum('disable')).toBeNull();
  });
});
