// The rail's search: plain words match the name, host, user or serial port;
// "tag:", "env:" and "fav" narrow the list.

import { ENVS, type Env, type ServerRecord } from './model';

export interface ServerQuery {
  text: string;
  tags: string[];
  envs: Env[];
  favOnly: boolean;
}

export function parseQuery(query: string): ServerQuery {
  const q: ServerQuery = { text: '', tags: [], envs: [], favOnly: false };
  const words: string[] = [];
  for (const word of query.split(/\s+/)) {
    if (!word) continue;
    const lower = word.toLowerCase();
    if (lower === 'fav' || lower === 'fav:') q.favOnly = true;
    else if (lower.startsWith('tag:')) {
      const t = lower.slice(4);
      if (t) q.tags.push(t);
    } else if (lower.startsWith('env:')) {
      const e = lower.slice(4);
      // An unknown environment is no filter at all, not a filter that hides everything.
      if ((ENVS as string[]).includes(e)) q.envs.push(e as Env);
    } else words.push(word);
  }
  q.text = words.join(' ').toLowerCase();
  return q;
}

export function matchesQuery(s: ServerRecord, q: ServerQuery): boolean {
  if (q.favOnly && s.favorite !== true) return false;
  if (q.tags.length) {
    const have = new Set((Array.isArray(s.tags) ? s.tags : []).map((t) => String(t).toLowerCase()));
    if (!q.tags.every((t) => have.has(t))) return false;
  }
  if (q.envs.length && !(typeof s.env === 'string' && (q.envs as string[]).includes(s.env))) return false;
  if (q.text) {
    const fields = [s.name, s.host, s.username, s.serial?.port];
    if (!fields.some((f) => typeof f === 'string' && f.toLowerCase().includes(q.text))) return false;
  }
  return true;
}

export function filterServers(servers: ServerRecord[], query: string): ServerRecord[] {
  const q = parseQuery(query);
  return servers.filter((s) => matchesQuery(s, q));
}
