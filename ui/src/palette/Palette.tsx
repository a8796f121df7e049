// The command palette: type to narrow, arrows to move, Enter to run.

import { useMemo, useState } from 'react';
import { matchItems, moveHighlight, type PaletteItem } from './palette';
import { DialogBox } from '../app/Modal';
import { Icon } from '../icons/Icon';

export function Palette({ items, onClose }: { items: PaletteItem[]; onClose: () => void }) {
  const [query, setQuery] = useState('');
  const [hi, setHi] = useState(0);
  const shown = useMemo(() => matchItems(items, query), [items, query]);
  const runItem = (it: PaletteItem | undefined) => {
    if (!it) return;
    onClose();
    it.run();
  };
  return (
    <div className="modal-backdrop palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <DialogBox onCancel={onClose} className="palette" aria-label="Командная палитра" data-testid="palette">
        <input
          autoFocus
          className="palette-input"
          placeholder="Поиск сервера или команды…"
          value={query}
          data-testid="palette-input"
          onChange={(e) => {
            setQuery(e.target.value);
            setHi(0);
          }}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              setHi((h) => moveHighlight(h, shown.length, e.key as 'ArrowDown' | 'ArrowUp'));
            } else if (e.key === 'Enter') {
              e.preventDefault();
              runItem(shown[hi]);
            } else if (e.key === 'Escape') {
              e.preventDefault();
              onClose();
            }
          }}
        />
        <div className="palette-list">
          {shown.length === 0 && <div className="muted palette-empty">Ничего не найдено.</div>}
          {shown.map((it, i) => (
            <div
              key={it.id}
              className={`palette-item${i === hi ? ' on' : ''}`}
              data-testid="palette-item"
              onMouseEnter={() => setHi(i)}
              onClick={() => runItem(it)}
            >
              <span className="palette-icon"><Icon name={it.icon} /></span>
              <span className="palette-label">{it.label}</span>
              {it.hint && <span className="palette-hint">{it.hint}</span>}
              {it.keys && <kbd className="palette-keys" data-testid="palette-keys">{it.keys}</kbd>}
              <span className="palette-group">{it.group}</span>
            </div>
          ))}
        </div>
      </DialogBox>
    </div>
  );
}
