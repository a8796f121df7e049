import { useRef } from 'react';
import { TerminalPane, type PaneActions } from '../terminal/TerminalPane';
import type { PaneNode } from './tree';

interface Props {
  node: PaneNode;
  activePane: string | undefined;
  actions: PaneActions;
  setShare(splitId: string, firstPct: number): void;
}

/** Splits drawn as flex rows or columns with a draggable divider between the two children. */
export function PaneTree({ node, activePane, actions, setShare }: Props) {
  const box = useRef<HTMLDivElement>(null);
  if (node.type === 'leaf') return <TerminalPane key={node.id} leaf={node} active={node.id === activePane} actions={actions} />;
  const row = node.dir === 'row';
  const drag = (e: React.PointerEvent) => {
    e.preventDefault();
    const el = box.current;
    if (!el) return;
    const rect = el.getBoundingClientRect();
    const move = (ev: PointerEvent) => {
      const pct = row ? ((ev.clientX - rect.left) / rect.width) * 100 : ((ev.clientY - rect.top) / rect.height) * 100;
      setShare(node.id, pct);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  return (
    <div className={row ? 'split split-row' : 'split split-col'} ref={box} data-testid="split" data-dir={node.dir}>
      <div className="split-child" style={{ flexBasis: `${node.sizes[0]}%` }}>
        <PaneTree node={node.children[0]} activePane={activePane} actions={actions} setShare={setShare} />
      </div>
      <div className={row ? 'divider v' : 'divider h'} onPointerDown={drag} data-testid="split-divider" />
      <div className="split-child" style={{ flexBasis: `${node.sizes[1]}%` }}>
        <PaneTree node={node.children[1]} activePane={activePane} actions={actions} setShare={setShare} />
      </div>
    </div>
  );
}
