import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { SnippetsPanel } from '../snippets/SnippetsPanel';
import { activeLeaf, openSessionCount, type ServerRef, type TabsState } from './model';
import { leaves, type SplitDir } from './tree';
import { SplitChooser } from './SplitChooser';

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

export function TabBar({ api, state, servers, forbidSessionRecording, select, closeTab, openLocal, toggleBroadcast, split, detach, reattach, toggleSftp, sftpOn }: Props) {
  const [chooser, setChooser] = useState<SplitDir | null>(null);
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
    } catch {
      // The state stays as it was; the next session change reads it again.
    }
  };

  return (
    <div className="tabbar" data-testid="tab-bar">
      <div className="tabs">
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
              {t.dirty ? '● ' : ''}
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
            ⇶{state.broadcast ? ` ${openSessionCount(tab)}` : ''}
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
              ◫
            </button>
            <button
              type="button"
              className={chooser === 'col' ? 'tool-btn on' : 'tool-btn'}
              title="Разделить по горизонтали (панели друг над другом)"
              data-split-button=""
              onClick={() => clickSplit('col')}
              data-testid="tool-split-col"
            >
              ⬒
            </button>
          </>
        )}
        {sessionId && (
          <button type="button" className={snippets ? 'tool-btn on' : 'tool-btn'} title="Сниппеты - быстрая вставка команд" onClick={() => setSnippets((v) => !v)} data-testid="tool-snippets">
            ⌘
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
            ●
          </button>
        )}
        {toggleSftp && (
          <button type="button" className={sftpOn ? 'tool-btn on' : 'tool-btn'} title="Файловый менеджер (SFTP)" onClick={toggleSftp} data-testid="tool-sftp">
            ▤
          </button>
        )}
        {detach && sessionId && pane?.status === 'connected' && (
          <button type="button" className="tool-btn" title="Открепить вкладку в отдельное окно" onClick={detach} data-testid="tool-detach">
            ⧉
          </button>
        )}
        {reattach && (
          <button type="button" className="tool-btn" title="Вернуть в главное окно" onClick={reattach} data-testid="tool-reattach">
            ⇱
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
      {snippets && sessionId && <SnippetsPanel api={api} sessionId={sessionId} onClose={() => setSnippets(false)} />}
    </div>
  );
}
