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

/** A VNC server the desktop can be opened on, as the SSH server reaches it. */
export interface VncTarget {
  host: string;
  port: number;
  /** The listeners of that port as detection printed them. */
  label: string;
}

// "0.0.0.0:5901", "127.0.0.1:5901", "[::]:5901", "[::1]:5901", "*:5901" or a
// specific address: an address that takes loopback connections is reached on
// loopback, IPv4 first; any other is reached on itself.
function splitListener(l: string): { address: string; port: number } | null {
  const at = l.lastIndexOf(':');
  if (at < 0) return null;
  const port = Number(l.slice(at + 1));
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  return { address: l.slice(0, at), port };
}

function reachVia(addresses: string[]): string {
  const v4 = addresses.some((a) => a === '0.0.0.0' || a === '*' || a.startsWith('127.'));
  if (v4) return '127.0.0.1';
  if (addresses.some((a) => a === '[::]' || a === '[::1]' || a === '::' || a === '::1')) return '::1';
  const a = addresses[0];
  return a.startsWith('[') && a.endsWith(']') ? a.slice(1, -1) : a;
}

/** One target per port that detection found listening, in the order first seen. */
export function vncTargets(d: Obj | null | undefined): VncTarget[] {
  const listening = d && Array.isArray(d.listening) ? d.listening.map(String) : [];
  const byPort = new Map<number, string[]>();
  const labels = new Map<number, string[]>();
  for (const l of listening) {
    const s = splitListener(l);
    if (!s) continue;
    if (!byPort.has(s.port)) {
      byPort.set(s.port, []);
      labels.set(s.port, []);
    }
    byPort.get(s.port)!.push(s.address);
    labels.get(s.port)!.push(l);
  }
  return [...byPort].map(([port, addresses]) => ({ host: reachVia(addresses), port, label: labels.get(port)!.join(', ') }));
}
