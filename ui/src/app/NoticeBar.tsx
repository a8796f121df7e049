import { useEffect, useState } from 'react';
import { NOTICE_EVENT, withNotice, type Notice } from './notice';
import { Icon } from '../icons/Icon';

/** The failures `notify` reports, each with a button that dismisses it. */
export function NoticeBar() {
  const [list, setList] = useState<{ key: string; text: string }[]>([]);
  useEffect(() => {
    const on = (e: Event) => {
      const n = (e as CustomEvent<Notice>).detail;
      if (n && typeof n.key === 'string') setList((l) => withNotice(l, n));
    };
    window.addEventListener(NOTICE_EVENT, on);
    return () => window.removeEventListener(NOTICE_EVENT, on);
  }, []);
  if (list.length === 0) return null;
  return (
    <div className="notice-bar" role="alert" data-testid="notice-bar">
      {list.map((n) => (
        <div key={n.key} className="notice error" data-testid="notice">
          <span>{n.text}</span>
          <button type="button" className="btn small" title="Скрыть" aria-label="Скрыть" onClick={() => setList((l) => l.filter((x) => x.key !== n.key))}>
            <Icon name="close" />
          </button>
        </div>
      ))}
    </div>
  );
}
