// Host-key questions arrive as events and are answered one at a time, first
// in first out: a second server asking while the first question is open
// waits its turn instead of replacing it.

export interface HostKeyPrompt {
  id?: string;
  requestId: string;
  host: string;
  fingerprint: string;
  previous: string;
  kind: 'new' | 'changed';
}

export interface KiPrompt {
  id: string;
  prompts: { prompt: string; echo: boolean }[];
}

export class PromptQueue<T> {
  private items: T[] = [];
  private readonly listeners = new Set<(head: T | undefined) => void>();

  push(item: T): void {
    this.items = [...this.items, item];
    if (this.items.length === 1) this.notify();
  }

  get head(): T | undefined {
    return this.items[0];
  }

  get size(): number {
    return this.items.length;
  }

  /** Removes the head (it has been answered) and shows the next one. */
  shift(): T | undefined {
    const [first, ...rest] = this.items;
    this.items = rest;
    this.notify();
    return first;
  }

  subscribe(fn: (head: T | undefined) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private notify(): void {
    for (const fn of [...this.listeners]) fn(this.items[0]);
  }
}

export function isHostKeyPrompt(p: unknown): p is HostKeyPrompt {
  if (typeof p !== 'object' || p === null) return false;
  const o = p as Record<string, unknown>;
  return typeof o.requestId === 'string' && typeof o.host === 'string' && typeof o.fingerprint === 'string';
}

export function isKiPrompt(p: unknown): p is KiPrompt {
  if (typeof p !== 'object' || p === null) return false;
  const o = p as Record<string, unknown>;
  return typeof o.id === 'string' && Array.isArray(o.prompts);
}

/** Answers of a keyboard-interactive form in prompt order; a cancel is the empty list. */
export function kiAnswers(values: string[], count: number, cancelled: boolean): string[] {
  if (cancelled) return [];
  return Array.from({ length: count }, (_, i) => values[i] ?? '');
}

/** Enter in field `index` of `count` submits only in the last field. */
export const enterSubmits = (index: number, count: number) => index === count - 1;

export interface KeygenRequest {
  type: 'ed25519';
  comment?: string;
  passphrase?: string;
}

/** The generator's parameters: empty comment and passphrase are left out. */
export function keygenParams(comment: string, passphrase: string): KeygenRequest {
  const p: KeygenRequest = { type: 'ed25519' };
  const c = comment.trim();
  if (c) p.comment = c;
  if (passphrase) p.passphrase = passphrase;
  return p;
}
