// How a log's text becomes lines, how a line is classed, and the error report made of them:
// used by the server's log view and every Docker log view alike.
// eslint-disable-next-line no-control-regex
const CSI = /\x1b\[[0-9;]*[A-Za-z]/g;

export function cleanLogText(text: string): string[] {
  const t = text.replace(CSI, '').replace(/\r\n?/g, '\n');
  if (t === '') return [];
  const lines = t.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

export type LineClass = 'err' | 'warn' | 'debug' | 'info' | null;

const LEVEL_WORDS: Record<string, LineClass> = {
  ERROR: 'err', ERR: 'err', FATAL: 'err', CRITICAL: 'err', CRIT: 'err', PANIC: 'err',
  WARN: 'warn', WARNING: 'warn', DEBUG: 'debug', TRACE: 'debug', INFO: 'info', NOTICE: 'info',
};
const LEVEL_RE = /(?:^|[=\s/[(])["']?(ERROR|ERR|FATAL|CRITICAL|CRIT|PANIC|WARNING|WARN|DEBUG|TRACE|INFO|NOTICE)["']?(?=$|[\]\s)]|\b)/i;
const ERR_WORDS = /\b(error|err|fatal|critical|crit|panic|fail|failed|failure|denied|refused|segfault|exception|alert|emerg)\b/;
const ERR_STEMS = /(отказано|ошибк|критич|авар)/;
const WARN_WORDS = /\b(warn|warning)\b|предупреж/;

export function classifyLine(line: string): LineClass {
  const m = LEVEL_RE.exec(line);
  if (m) {
    // A word character right after the level word means a longer word (INFORMATION).
    const after = line.charAt(m.index + m[0].length);
    if (!/[A-Za-z0-9_]/.test(after)) return LEVEL_WORDS[m[1].toUpperCase()];
  }
  const l = line.toLowerCase();
  if (ERR_WORDS.test(l) || ERR_STEMS.test(l)) return 'err';
  if (WARN_WORDS.test(l)) return 'warn';
  return null;
}

export function filterLines(lines: string[], query: string): string[] {
  const q = query.toLowerCase();
  return q ? lines.filter((l) => l.toLowerCase().includes(q)) : lines;
}

export function errorReport(lines: string[], o: { title?: string; host?: string; now: Date }): { name: string; text: string } {
  const errs = lines.filter((l) => classifyLine(l) === 'err');
  const head = ['# Vornik - отчёт по ошибкам'];
  if (o.title) head.push(`# ${o.title}`);
  if (o.host) head.push(`# Хост: ${o.host}`);
  const iso = o.now.toISOString();
  head.push(`# Сформирован: ${iso}`, `# Строк в источнике: ${lines.length}`, `# Строк с ошибками: ${errs.length}`, '');
  const body = errs.length ? errs : ['(ошибок не найдено в доступном фрагменте лога)', ''];
  return { name: `vornik-errors-${iso.slice(0, 16).replace(/[:T]/g, '-')}.txt`, text: [...head, ...body].join('\n') };
}
