// Whether a view is laid out and its page shown: the monitoring views poll only then.
import { useEffect, useState, type RefObject } from 'react';

export function useVisible(ref: RefObject<HTMLElement | null>): boolean {
  const [visible, setVisible] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const check = () => setVisible(!document.hidden && el.offsetWidth > 0 && el.offsetHeight > 0);
    check();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(check) : null;
    ro?.observe(el);
    document.addEventListener('visibilitychange', check);
    return () => {
      ro?.disconnect();
      document.removeEventListener('visibilitychange', check);
    };
  }, [ref]);
  return visible;
}
