import { useEffect, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { WINDOW_EVENTS, gainedFocus } from '../windows/framework';
import { MINIMIZED_HINT_TOOLTIP, minimizedHintText } from '../windows/labels';
import { MinimizedHint } from '../windows/minimized_hint';

export function MinimizedHintButton({ api }: { api: Api }) {
  const [count, setCount] = useState(0);
  const hint = useRef<MinimizedHint | null>(null);
  useEffect(() => {
    const h = new MinimizedHint((cmd) => api.invoke(cmd), setCount);
    hint.current = h;
    h.start();
    const off = api.listen(WINDOW_EVENTS.focus, (p) => {
      if (gainedFocus(p)) void h.refresh();
    });
    return () => {
      off();
      h.stop();
    };
  }, [api]);
  if (count === 0) return null;
  return (
    <button type="button" className="minimized-hint" title={MINIMIZED_HINT_TOOLTIP} onClick={() => void hint.current?.restore()}>
      {minimizedHintText(count)}
    </button>
  );
}
