import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { SnippetsPanel } from '../snippets/SnippetsPanel';
import { activeLeaf, openSessionCount, type ServerRef, type TabsState } from './model';
import { leaves, type SplitDir } from './tree';
import { SplitChooser } from './SplitChooser';
import { Icon } from '../icons/Icon';

interface Props {
  api: Api;
  state: TabsState;
  servers: ServerRef[];
  forbidSessionRecording: boolean;
  select(key: string): void;
  closeTab(key: string): void;
  openLocal(): void;
  toggleBroadcast(): void;
  split(dir: SplitDir, server: ServerRef | null): void;
  /** A split asked for elsewhere (by keyboard) whose target the user chooses: opens the chooser. */
  askSplit?: { dir: SplitDir; seq: number } | null;
  /** Present while the active pane is a connected SSH pane: the tab's tunnels view on and off. */
  toggleTunnels?: () => void;
  tunnelsOn?: boolean;
  /** Shows a failure of what a tool button asked for. */
  onError?: (text: string) => void;
  /** Present in the main window: moves the active tab into its own window. */
  detach?: () => void;
  /** Present in a detached-tab window: sends the tab back. */
  reattach?: () => void;
  /** Shows or hides the file manager beside the panes; absent while the tab has no connected server. */
  toggleSftp?: () => void;
  sftpOn?: boolean;
}

/** The log state from an answer: a plain boolean, or an object with `logging`. */
export const logOn = (r: unknown) => r === true || (typeof r === 'object' && r !== null && (r as { logging?: unknown }).logging === true);

function useSessionLog(api: Api, sessionId: string | undefined) {
  const [logging, setLogging] = useState(false);
  useEffect(() => {
    setLogging(false);
    if (!sessionId) return;
    let gone = false;
    api.session.logStatus(sessionId).then(
      (r) => !gone && setLogging(logOn(r)),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [api, sessionId]);
  return [logging, setLogging] as const;
}

export function TabBar({ api, state, servers, forbidSessionRecording, select, closeTab, openLocal, toggleBroadcast, split, askSplit, toggleTunnels, tunnelsOn, onError, detach, reattach, toggleSftp, sftpOn }: Props) {
  const [chooser, setChooser] = useState<SplitDir | null>(null);
  useEffect(() => {
    if (askSplit) setChooser(askSplit.dir);
  }, [askSplit]);
  const strip = useRef<HTMLDivElement>(null);
  const [overflow, setOverflow] = useState(false);
  const [listOpen, setListOpen] = useState(false);
  // The active tab is always in sight; tabs that do not fit are reached through the list.
  // The strip narrows after a tab opens (its tools appear once the session is up) and a tab
  // widens when its title arrives, so the tab is brought back into sight on every size change
  // of the strip or of a tab, not only when the active tab changes.
  const keepInSight = () => {
    const el = strip.current;
    if (!el) return;
    setOverflow(el.scrollWidth > el.clientWidth + 1);
    el.querySelector<HTMLElement>('[data-testid="tab"].active')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  };
  useLayoutEffect(keepInSight, [state.active, state.tabs.length, overflow]);
  useEffect(() => {
    const el = strip.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(keepInSight);
    ro.observe(el);
    el.querySelectorAll('[data-testid="tab"]').forEach((t) => ro.observe(t));
    return () => ro.disconnect();
  }, [state.tabs.length]);
  const [snippets, setSnippets] = useState(false);
  const tab = state.tabs.find((t) => t.key === state.active);
  const pane = activeLeaf(state);
  const sessionId = pane?.sessionId;
  const [logging, setLogging] = useSessionLog(api, sessionId);

  useEffect(() => setSnippets(false), [sessionId]);

  const clickSplit = (dir: SplitDir) => setChooser((c) => (c === dir ? null : dir));

  const toggleLog = async () => {
    if (!sessionId || !tab) return;
    try {
      const r = await api.session.logToggle(sessionId, tab.title);
      setLogging(logOn(r));
    } catch (e) {
      onError?.(`Не удалось ${logging ? 'остановить' : 'начать'} запись сессии: ${errorText(e)}`);
    }
  };

  return (
    <div className="tabbar" data-testid="tab-bar">
      <div className="tabs" ref={strip}>
        {state.tabs.map((t) => (
          <div
            key={t.key}
            className={t.key === state.active ? 'tab active' : 'tab'}
            onMouseDown={(e) => {
              if (e.button === 0) select(t.key);
            }}
            onAuxClick={(e) => e.button === 1 && closeTab(t.key)}
            data-testid="tab"
            title={t.title}
          >
            <span className="tab-title">
              {t.dirty ? <><Icon name="dot" className="icon-filled" size={8} /> </> : ''}
              {t.title}
            </span>
            <button
              type="button"
              className="tab-close"
              aria-label="Закрыть вкладку"
              onMouseDown={(e) => e.stopPropagation()}
              onClick={() => closeTab(t.key)}
              data-testid="tab-close"
            >
              ×
            </button>
          </div>
        ))}
      </div>
      {(overflow || listOpen) && (
        <button
          type="button"
          className={listOpen ? 'tool-btn tab-list-btn on' : 'tool-btn tab-list-btn'}
          title="Все вкладки"
          aria-label="Все вкладки"
          onClick={() => setListOpen((o) => !o)}
          data-testid="tab-list"
        >
          <Icon name="expanded" />
        </button>
      )}
      <div className="tab-tools">
        <button type="button" className="tool-btn" title="Новый локальный терминал" onClick={openLocal} data-testid="tool-new-local">
          +
        </button>
        {leaves(tab?.root).length > 1 && (
          <button
            type="button"
            className={state.broadcast ? 'tool-btn on' : 'tool-btn'}
            title="Broadcast: дублировать ввод в панели текущей вкладки"
            onClick={toggleBroadcast}
            data-testid="tool-broadcast"
          >
            <Icon name="broadcast" />{state.broadcast ? ` ${openSessionCount(tab)}` : ''}
          </button>
        )}
        {tab?.kind === 'terminal' && (
          <>
            <button
              type="button"
              className={chooser === 'row' ? 'tool-btn on' : 'tool-btn'}
              title="Разделить по вертикали (панели рядом)"
              data-split-button=""
              onClick={() => clickSplit('row')}
              data-testid="tool-split-row"
            >
              <Icon name="split-row" />
            </button>
            <button
              type="button"
              className={chooser === 'col' ? 'tool-btn on' : 'tool-btn'}
              title="Разделить по горизонтали (панели друг над другом)"
              data-split-button=""
              onClick={() => clickSplit('col')}
              data-testid="tool-split-col"
            >
              <Icon name="split-col" />
            </button>
          </>
        )}
        {sessionId && (
          <button type="button" className={snippets ? 'tool-btn on' : 'tool-btn'} title="Сниппеты - быстрая вставка команд" onClick={() => setSnippets((v) => !v)} data-testid="tool-snippets">
            <Icon name="snippets" />
          </button>
        )}
        {sessionId && (logging || !forbidSessionRecording) && (
          <button
            type="button"
            className={logging ? 'tool-btn on' : 'tool-btn'}
            title={logging ? 'Логирование включено - нажмите, чтобы остановить' : 'Логировать вывод сессии в файл'}
            onClick={() => void toggleLog()}
            data-testid="tool-log"
          >
            <Icon name="dot" className={logging ? 'icon-filled' : undefined} />
          </button>
        )}
        {toggleTunnels && (
          <button type="button" className={tunnelsOn ? 'tool-btn on' : 'tool-btn'} title="Проброс портов (туннели)" onClick={toggleTunnels} data-testid="tool-tunnels-toggle">
            <Icon name="tunnels" />
          </button>
        )}
        {toggleSftp && (
          <button type="button" className={sftpOn ? 'tool-btn on' : 'tool-btn'} title="Файловый менеджер (SFTP)" onClick={toggleSftp} data-testid="tool-sftp">
            <Icon name="files" />
          </button>
        )}
        {detach && sessionId && pane?.status === 'connected' && (
          <button type="button" className="tool-btn" title="Открепить вкладку в отдельное окно" onClick={detach} data-testid="tool-detach">
            <Icon name="detach" />
          </button>
        )}
        {reattach && (
          <button type="button" className="tool-btn" title="Вернуть в главное окно" onClick={reattach} data-testid="tool-reattach">
            <Icon name="reattach" />
          </button>
        )}
      </div>
      {chooser && (
        <SplitChooser
          servers={servers}
          close={() => setChooser(null)}
          choose={(s) => {
            split(chooser, s);
            setChooser(null);
          }}
        />
      )}
      {listOpen && (
        <TabList
          state={state}
          close={() => setListOpen(false)}
          choose={(key) => {
            select(key);
            setListOpen(false);
          }}
        />
      )}
      {snippets && sessionId && <SnippetsPanel api={api} sessionId={sessionId} onClose={() => setSnippets(false)} />}
    </div>
  );
}

/** Every tab by name, for the tabs the strip cannot show at once. */
function TabList({ state, choose, close }: { state: TabsState; choose: (key: string) => void; close: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      const t = e.target as HTMLElement;
      if (box.current && !box.current.contains(t) && !t.closest('[data-testid="tab-list"]')) close();
    };
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && close();
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', esc);
    box.current?.querySelector<HTMLElement>('.chooser-item.on')?.focus();
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('keydown', esc);
    };
  }, [close]);
  return (
    <div className="popover tab-list" ref={box} role="menu" data-testid="tab-list-menu">
      {state.tabs.map((t) => (
        <button key={t.key} type="button" role="menuitem" className={t.key === state.active ? 'chooser-item on' : 'chooser-item'} onClick={() => choose(t.key)}>
          {t.dirty ? <><Icon name="dot" className="icon-filled" size={8} /> </> : ''}
          {t.title}
        </button>
      ))}
    </div>
  );
}
