// The notes under the RDP setup, from what the detection found on the server.

type Obj = Record<string, unknown>;

export function rdpSetupNotes(d: Obj | null | undefined): string[] {
  if (!d) return [];
  const out: string[] = [];
  const listening = Array.isArray(d.listening) ? d.listening.map(String) : [];
  if (d.windows === true) {
    if (d.firewall === 'off') out.push('Межсетевой экран закрыт для рабочего стола - для Vornik этого достаточно.');
    if (d.nla === false)
      out.push('Проверка подлинности на уровне сети (NLA) на сервере выключена: он принимает пароль до входа в систему. Мы её не меняем, но знать об этом стоит.');
    if (d.canStart !== true && listening.length === 0) out.push('Чтобы включить, нужны права администратора на сервере.');
  }
  if (listening.some((a) => a.startsWith('0.0.0.0') || a.startsWith('[::]')))
    out.push('Рабочий стол слушает все адреса. Vornik для подключения этого не требует: он ходит каналом внутри SSH-сессии.');
  out.push('Вход по учётной записи сервера, отдельного пароля нет.');
  return out;
}
