import { useRef, type ReactNode } from 'react';
import { useDialogFocus } from './useDialogFocus';

/** A dialog over the work area; a press outside the box or Escape counts as cancelling it. */
export function Modal({
  title,
  onOutside,
  children,
  testId,
  wide,
  sessionQuestion,
}: {
  title: string;
  onOutside: () => void;
  children: ReactNode;
  testId?: string;
  wide?: boolean;
  /** Asked by a session on its own: closing gives the keyboard to the active terminal. */
  sessionQuestion?: boolean;
}) {
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, onOutside, sessionQuestion);
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onOutside();
      }}
    >
      <div className={wide ? 'modal wide' : 'modal'} role="dialog" aria-modal="true" aria-label={title} data-testid={testId} ref={box}>
        <div className="modal-title">{title}</div>
        {children}
      </div>
    </div>
  );
}

/** The box of a dialog that draws its own frame: it takes the focus, keeps Tab inside and cancels on Escape. */
export function DialogBox({ onCancel, children, ...rest }: { onCancel: () => void; children: ReactNode } & React.HTMLAttributes<HTMLDivElement> & { 'data-testid'?: string }) {
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, onCancel);
  return (
    <div role="dialog" aria-modal="true" {...rest} ref={box}>
      {children}
    </div>
  );
}
