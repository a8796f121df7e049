import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { Leaf } from '../tabs/tree';
import { dialogOpen } from '../app/useDialogFocus';
import { TerminalRegistry } from './lifetime';
import type { PaneTerminal } from './engine';
import { matchCountText } from './search';
import { Icon } from '../icons/Icon';
import { closedText } from './session';

export interface PaneActions {
  /** The host the pane is on, for its head line. */
  hostOf(leaf: Leaf): { text: string; local: boolean };
  registry: TerminalRegistry<PaneTerminal>;
  make(leaf: Leaf): PaneTerminal;
  focus(paneId: string): void;
  reconnectNow(paneId: string): void;
  cancelReconnect(paneId: string): void;
  searchOpen: string | null;
  closeSearch(): void;
}

function SearchBox({ term, onClose }: { term: PaneTerminal; onClose: () => void }) {
  const [text, setText] = useState('');
  const [results, setResults] = useState<{ resultIndex: number; resultCount: number } | null>(null);
  useEffect(() => {
    const sub = term.search.onDidChangeResults((r) => setResults(r));
    return () => sub.dispose();
  }, [term]);
  const opts = {
    decorations: { matchOverviewRuler: '#e0af68', activeMatchColorOverviewRuler: '#f7768e', matchBackground: '#3d4f2a', activeMatchBackground: '#7a5b1a' },
  };
  const step = (back: boolean) => {
    if (!text) return;
    if (back) term.search.findPrevious(text, opts);
    else term.search.findNext(text, opts);
  };
  const close = () => {
    term.search.clearDecorations();
    onClose();
    term.focus();
  };
  return (
    <div className="term-search" data-testid="term-search">
      <input
        className="field"
        placeholder="Поиск…"
        autoFocus
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          if (e.target.value) term.search.findNext(e.target.value, { ...opts, incremental: true });
          else {
            term.search.clearDecorations();
            setResults(null);
          }
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            step(e.shiftKey);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            close();
          }
        }}
      />
      <span className="term-search-count" data-testid="term-search-count">{matchCountText(results, text)}</span>
      <button type="button" className="btn small" title="Предыдущее совпадение (Shift+Enter)" aria-label="Предыдущее совпадение" disabled={!text} onClick={() => step(true)} data-testid="term-search-prev">
        <Icon name="up" />
      </button>
      <button type="button" className="btn small" title="Следующее совпадение (Enter)" aria-label="Следующее совпадение" disabled={!text} onClick={() => step(false)} data-testid="term-search-next">
        <Icon name="down" />
      </button>
      <button type="button" className="btn small" title="Закрыть поиск (Escape)" aria-label="Закрыть поиск" onClick={close} data-testid="term-search-close">
        <Icon name="close" />
      </button>
    </div>
  );
}

/** Every pane names the host it types into, so a local shell is never taken for a server. */
function PaneHead({ leaf, actions }: { leaf: Leaf; actions: PaneActions }) {
  const host = actions.hostOf(leaf);
  return (
    <div className={host.local ? 'pane-head local' : 'pane-head'} data-testid="pane-host" data-kind={leaf.kind} title={host.text}>
      {host.text}
    </div>
  );
}

/** The pane's bar while its session is gone or coming back. */
function PaneBar({ leaf, actions }: { leaf: Leaf; actions: PaneActions }) {
  if (leaf.status !== 'reconnecting' && leaf.status !== 'closed' && leaf.status !== 'error') return null;
  const reconnecting = leaf.status === 'reconnecting';
  const text = reconnecting ? leaf.statusMsg || 'Переподключение…' : leaf.status === 'closed' ? closedText(leaf.statusMsg) : leaf.statusMsg || 'Ошибка';
  return (
    <div className={`pane-bar ${leaf.status}`} data-testid="pane-bar">
      <span>{text}</span>
      {reconnecting ? (
        <button type="button" className="btn small" onClick={() => actions.cancelReconnect(leaf.id)}>
          Отмена
        </button>
      ) : (
        <button type="button" className="btn small" onClick={() => actions.reconnectNow(leaf.id)}>
          <Icon name="refresh" /> Переподключиться
        </button>
      )}
    </div>
  );
}

export function TerminalPane({ leaf, active, actions }: { leaf: Leaf; active: boolean; actions: PaneActions }) {
  const host = useRef<HTMLDivElement>(null);
  const key = TerminalRegistry.key(leaf.id, leaf.gen);
  const [term, setTerm] = useState<PaneTerminal | null>(null);
  const leafRef = useRef(leaf);
  leafRef.current = leaf;

  useLayoutEffect(() => {
    const t = actions.registry.attach(key, () => actions.make(leafRef.current));
    if (host.current) t.mount(host.current, leafRef.current);
    setTerm(t);
    return () => {
      t.unmount();
      actions.registry.detach(key);
    };
    // The terminal belongs to the pane id and generation, nothing else.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  useEffect(() => {
    // A dialog open over the work area keeps the keyboard; it hands it back when it closes.
    if (active && term && !dialogOpen()) term.focus();
  }, [active, term]);

  return (
    <div
      className={active ? 'pane active' : 'pane'}
      data-testid="pane"
      data-pane-id={leaf.id}
      data-status={leaf.status}
      data-session={leaf.sessionId ?? ''}
      onMouseDown={() => actions.focus(leaf.id)}
    >
      <PaneHead leaf={leaf} actions={actions} />
      <PaneBar leaf={leaf} actions={actions} />
      {term && actions.searchOpen === leaf.id && <SearchBox term={term} onClose={actions.closeSearch} />}
      <div className="pane-term" ref={host} />
    </div>
  );
}
