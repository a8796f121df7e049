import type { ReactNode } from 'react';

/** A dialog over the work area; a press outside the box counts as cancelling it. */
export function Modal({ title, onOutside, children, testId, wide }: { title: string; onOutside: () => void; children: ReactNode; testId?: string; wide?: boolean }) {
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onOutside();
      }}
    >
      <div className={wide ? 'modal wide' : 'modal'} role="dialog" aria-label={title} data-testid={testId}>
        <div className="modal-title">{title}</div>
        {children}
      </div>
    </div>
  );
}
