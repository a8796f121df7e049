import { useEffect } from 'react';

export interface MenuItem {
  label: string;
  onClick?: () => void;
  separator?: boolean;
  danger?: boolean;
  testid?: string;
}

/** A small menu at the pointer; any click elsewhere or Escape closes it. */
export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: MenuItem[]; onClose: () => void }) {
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    const down = (e: MouseEvent) => {
      if (!(e.target as Element | null)?.closest?.('.ctx-menu')) onClose();
    };
    window.addEventListener('keydown', key);
    window.addEventListener('mousedown', down);
    return () => {
      window.removeEventListener('keydown', key);
      window.removeEventListener('mousedown', down);
    };
  }, [onClose]);
  return (
    <div className="ctx-menu" role="menu" style={{ left: x, top: y }} data-testid="context-menu">
      {items.map((it, i) =>
        it.separator ? (
          <div key={i} className="ctx-sep" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            className={it.danger ? 'ctx-item danger' : 'ctx-item'}
            data-testid={it.testid}
            onClick={() => {
              onClose();
              it.onClick?.();
            }}
          >
            {it.label}
          </button>
        ),
      )}
    </div>
  );
}
