// The terminal search box's texts.

/** The search box's count line: which match is marked and how many there are. */
export function matchCountText(r: { resultIndex: number; resultCount: number } | null, text: string): string {
  if (!text || !r) return '';
  if (r.resultCount === 0) return 'Нет совпадений';
  return r.resultIndex >= 0 ? `${r.resultIndex + 1} из ${r.resultCount}` : `совпадений: ${r.resultCount}`;
}
