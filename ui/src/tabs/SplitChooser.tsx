import { useEffect, useRef, useState } from 'react';
import type { ServerRef } from './model';

interface Group {
  name: string;
  servers: ServerRef[];
}

export function groupServers(servers: ServerRef[], query: string): Group[] {
  const q = query.trim().toLowerCase();
  const match = (s: ServerRef) =>
    !q || [s.name, s.host, s.username].some((v) => typeof v === 'string' && v.toLowerCase().includes(q));
  const groups = new Map<string, ServerRef[]>();
  for (const s of servers.filter(match)) {
    const g = typeof s.group === 'string' && s.group.trim() ? s.group : 'Без группы';
    groups.set(g, [...(groups.get(g) ?? []), s]);
  }
  return [...groups.entries()].sort(([a], [b]) => a.localeCompare(b, 'ru')).map(([name, list]) => ({ name, servers: list }));
}

/** "What opens in the new pane": a local terminal or a saved server. */
export function SplitChooser({ servers, choose, close }: { servers: ServerRef[]; choose: (s: ServerRef | null) => void; close: () => void }) {
  const [query, setQuery] = useState('');
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      const t = e.target as HTMLElement;
      if (box.current && !box.current.contains(t) && !t.closest('[data-split-button]')) close();
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [close]);
  const groups = groupServers(servers, query);
  return (
    <div className="popover split-chooser" ref={box} data-testid="split-chooser">
      <div className="popover-head">Что открыть в новой панели?</div>
      <input
        className="field"
        placeholder="Поиск серверов…"
        autoFocus
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => e.key === 'Escape' && close()}
      />
      <button type="button" className="chooser-item" onClick={() => choose(null)} data-testid="split-local">
        Локальный терминал
      </button>
      {servers.length === 0 && <div className="muted">Нет сохранённых серверов.</div>}
      {groups.map((g) => (
        <div key={g.name}>
          <div className="chooser-group">{g.name}</div>
          {g.servers.map((s) => (
            <button key={s.id} type="button" className="chooser-item" onClick={() => choose(s)}>
              <span className="rail-dot" style={{ background: typeof s.color === 'string' && s.color ? s.color : '#7aa2f7' }} />
              <span>{s.name}</span>
              <span className="muted">
                {s.username ? `${s.username}@` : ''}
                {s.host}
              </span>
            </button>
          ))}
        </div>
      ))}
    </div>
  );
}
