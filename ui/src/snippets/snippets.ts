// The snippet store as the panel sees it: named commands typed into the
// active session.

export interface Snippet {
  id: string;
  name: string;
  command: string;
}

export function filterSnippets(list: Snippet[], query: string): Snippet[] {
  const q = query.trim().toLowerCase();
  if (!q) return list;
  return list.filter((s) => s.name.toLowerCase().includes(q) || s.command.toLowerCase().includes(q));
}

/** The record to save, or null when the name or the command is empty after trimming. */
export function newSnippet(name: string, command: string): Snippet | null {
  const n = name.trim();
  const c = command.trim();
  if (!n || !c) return null;
  return { id: '', name: n, command: c };
}

/** What a click on a snippet types: the command and a carriage return. */
export const snippetInput = (s: Snippet) => `${s.command}\r`;

export function isSnippet(v: unknown): v is Snippet {
  if (typeof v !== 'object' || v === null) return false;
  const o = v as Record<string, unknown>;
  return typeof o.id === 'string' && typeof o.name === 'string' && typeof o.command === 'string';
}
