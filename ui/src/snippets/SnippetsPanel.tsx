import { useEffect, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { filterSnippets, isSnippet, newSnippet, snippetInput, type Snippet } from './snippets';
import { Icon } from '../icons/Icon';

/** Named commands typed into the active session. */
export function SnippetsPanel({ api, sessionId, onClose }: { api: Api; sessionId: string; onClose: () => void }) {
  const [list, setList] = useState<Snippet[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState('');
  const [command, setCommand] = useState('');
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    api.snippets.list().then(
      (v) => setList(Array.isArray(v) ? (v as unknown[]).filter(isSnippet) : []),
      (e) => {
        setList([]);
        setError(errorText(e));
      },
    );
  }, [api]);

  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    // Escape closes the panel wherever the focus is (the terminal keeps typing there);
    // inside the new-snippet fields it hides only the fields.
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || (e.target as Element | null)?.closest?.('.snippet-form')) return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    document.addEventListener('mousedown', outside);
    window.addEventListener('keydown', escape, true);
    return () => {
      document.removeEventListener('mousedown', outside);
      window.removeEventListener('keydown', escape, true);
    };
  }, [onClose]);

  const add = async () => {
    const s = newSnippet(name, command);
    if (!s) return;
    try {
      const saved = await api.snippets.save({ ...s });
      if (isSnippet(saved)) setList((l) => [...(l ?? []), saved]);
      setAdding(false);
      setName('');
      setCommand('');
    } catch (e) {
      setError(errorText(e));
    }
  };

  const run = (s: Snippet) => {
    api.session.write(sessionId, snippetInput(s));
    onClose();
  };

  const remove = async (s: Snippet) => {
    try {
      await api.snippets.remove(s.id);
      setList((l) => (l ?? []).filter((x) => x.id !== s.id));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const shown = filterSnippets(list ?? [], query);
  return (
    <div className="popover snippets" ref={box} data-testid="snippets-panel">
      <div className="popover-head">
        <span>Сниппеты</span>
        <button type="button" className="btn small" onClick={() => setAdding(true)}>
          + Новый
        </button>
      </div>
      {adding && (
        <div className="snippet-form">
          <input
            className="field"
            placeholder="Название"
            autoFocus
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => e.key === 'Escape' && setAdding(false)}
          />
          <input
            className="field mono"
            placeholder="Команда"
            value={command}
            onChange={(e) => setCommand(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void add();
              else if (e.key === 'Escape') setAdding(false);
            }}
          />
          <div className="hrow">
            <button type="button" className="btn small primary" onClick={() => void add()}>
              Добавить
            </button>
            <button type="button" className="btn small" onClick={() => setAdding(false)}>
              Отмена
            </button>
          </div>
        </div>
      )}
      <input
        className="field"
        placeholder="Поиск…"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {error && <div className="error">{error}</div>}
      <div className="snippet-list">
        {list && list.length === 0 && <div className="muted">Нет сниппетов. Создайте первый.</div>}
        {list && list.length > 0 && shown.length === 0 && <div className="muted">Ничего не найдено.</div>}
        {shown.map((s) => (
          <div key={s.id} className="snippet-item">
            <button type="button" className="snippet-run" onClick={() => run(s)} title={s.command}>
              <span className="snippet-name">{s.name}</span>
              <code>{s.command}</code>
            </button>
            <button type="button" className="btn small" title="Удалить" onClick={() => void remove(s)}>
              <Icon name="close" />
            </button>
          </div>
        ))}
      </div>
    </div>
  );
}
