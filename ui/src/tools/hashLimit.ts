// The hash tool's bound on its text, checked before the text is sent: a text past it
// would be refused by the native side anyway, after the whole of it had travelled.

/** The largest text the native side digests, in UTF-8 bytes. */
export const HASH_TEXT_LIMIT = 32 * 1024 * 1024;

/** The UTF-8 length of `text`, counted only up to just past `stop`. */
export function utf8Length(text: string, stop: number = Infinity): number {
  let n = 0;
  for (let i = 0; i < text.length && n <= stop; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

/** The refusal of a text over the bound (the native side's own words), or null. */
export function hashTextRefusal(text: string): string | null {
  // Every UTF-16 unit is at most 3 bytes: most texts are decided without counting.
  if (text.length * 3 <= HASH_TEXT_LIMIT) return null;
  // Every UTF-16 unit is at least one byte: more units than the bound are over it.
  if (text.length <= HASH_TEXT_LIMIT && utf8Length(text, HASH_TEXT_LIMIT) <= HASH_TEXT_LIMIT) return null;
  // The size in the text is the whole text's, counted only when it is over.
  const total = utf8Length(text);
  const mib = (b: number) => Math.ceil(b / (1024 * 1024));
  return `Текст слишком велик: ${mib(total)} МиБ при пределе ${mib(HASH_TEXT_LIMIT)} МиБ`;
}
