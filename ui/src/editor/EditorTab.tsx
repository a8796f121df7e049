// An editor tab: one remote text file of a session in the code editor, or one remote
// image previewed. Loaded on demand with the code editor itself.
import { useEffect, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import type { EditorHandle } from './codemirror';
import * as R from './rules';
import './editor.css';
import { Icon } from '../icons/Icon';
import { REMOTE_FILE_SAVED } from '../windows/framework';

export interface EditorTabProps {
  api: Api;
  sessionId: string;
  remotePath: string;
  /** The name of the server the file is on, shown before its path. */
  server?: string;
  active: boolean;
  fontFamily?: string;
  fontSize?: number;
  onDirty: (dirty: boolean) => void;
}

export function EditorTab(p: EditorTabProps) {
  return R.editorKind(R.baseName(p.remotePath)) === 'image' ? <ImagePreview {...p} /> : <TextEditor {...p} />;
}

type Preview = { kind: 'bytes'; size: number; base64: string } | { kind: 'tooLarge'; size: number };

function Where({ server, remotePath, dirty }: { server?: string; remotePath: string; dirty?: boolean }) {
  return (
    <span className="editor-path" title={server ? `${server}: ${remotePath}` : remotePath}>
      {server && (
        <span className="editor-server" data-testid="editor-server">
          <Icon name="server" /> {server}:
        </span>
      )}{' '}
      {remotePath}
      {dirty ? ' •' : ''}
    </span>
  );
}

function ImagePreview({ api, sessionId, remotePath, server }: EditorTabProps) {
  const [state, setState] = useState<{ src?: string; text: string }>({ text: R.LOADING_TEXT });
  useEffect(() => {
    let live = true;
    api.sftp.preview<Preview>(sessionId, remotePath).then(
      (p) => live && setState(p.kind === 'bytes' ? { src: `data:${R.imageMime(remotePath)};base64,${p.base64}`, text: '' } : { text: R.TOO_LARGE_TEXT }),
      (e) => live && setState({ text: `Ошибка: ${errorText(e)}` }),
    );
    return () => {
      live = false;
    };
  }, [api, sessionId, remotePath]);
  return (
    <div className="editor-tab" data-testid="editor-tab" data-path={remotePath}>
      <div className="editor-bar">
        <Where server={server} remotePath={remotePath} />
      </div>
      <div className="editor-image">
        {state.src ? <img data-testid="editor-image" src={state.src} alt={R.baseName(remotePath)} /> : <div className="muted" data-testid="editor-message">{state.text}</div>}
      </div>
    </div>
  );
}

function TextEditor({ api, sessionId, remotePath, server, active, fontFamily, fontSize, onDirty }: EditorTabProps) {
  const [st, setSt] = useState<R.EditorState>(R.initialEditor);
  const stRef = useRef(st);
  stRef.current = st;
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorHandle | null>(null);
  const saveRef = useRef<() => void>(() => {});

  useEffect(() => {
    let live = true;
    api.sftp.readFile<R.RemoteText>(sessionId, remotePath).then(
      (r) => live && setSt((s) => R.afterRead(s, r)),
      (e) => live && setSt((s) => R.afterReadError(s, errorText(e))),
    );
    return () => {
      live = false;
    };
  }, [api, sessionId, remotePath]);

  // The code editor is made once the text is there.
  useEffect(() => {
    if (st.view !== 'ready' || view.current || !host.current) return;
    let cancelled = false;
    void import('./codemirror').then(async (cm) => {
      if (cancelled || !host.current) return;
      view.current = await cm.createEditor(host.current, {
        text: stRef.current.text,
        mode: R.syntaxMode(remotePath),
        fontFamily,
        fontSize,
        onChange: (text) => setSt((s) => R.edited(s, text)),
        onSave: () => saveRef.current(),
      });
      if (active) view.current.focus();
    });
    return () => {
      cancelled = true;
    };
  }, [st.view]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => view.current?.destroy(), []);
  useEffect(() => {
    if (active) view.current?.focus();
  }, [active]);

  const dirty = R.isDirty(st);
  useEffect(() => onDirty(dirty), [dirty]); // eslint-disable-line react-hooks/exhaustive-deps

  const save = async () => {
    const s = stRef.current;
    if (s.view !== 'ready' || s.save === 'saving') return;
    const text = s.text;
    setSt((x) => ({ ...x, save: 'saving' }));
    try {
      let base = s.mtime;
      for (;;) {
        const a = await api.sftp.writeFile<R.SaveAnswer>(sessionId, remotePath, text, s.mode, base, s.eol);
        const o = R.saveOutcome(a);
        if (o.kind === 'conflict') {
          const overwrite = await api.dialogs.confirm(R.CONFLICT_QUESTION).catch(() => false);
          if (!overwrite) {
            setSt((x) => ({ ...x, save: 'idle' }));
            return;
          }
          base = 0;
          continue;
        }
        if (o.kind === 'saved') {
          setSt((x) => R.afterSaved(x, text, o.mtime));
          // Only a notice to the file managers showing the folder: the save itself succeeded.
          api.emit(REMOTE_FILE_SAVED, { sessionId, remotePath }).catch(() => {});
        } else setSt((x) => ({ ...x, save: 'error', error: o.text }));
        return;
      }
    } catch (e) {
      setSt((x) => ({ ...x, save: 'error', error: errorText(e) }));
    }
  };
  saveRef.current = () => void save();

  return (
    <div className="editor-tab" data-testid="editor-tab" data-path={remotePath} data-dirty={dirty ? 'yes' : 'no'}>
      <div className="editor-bar">
        <Where server={server} remotePath={remotePath} dirty={dirty} />
        <span className="editor-save-state" data-testid="editor-save-state" data-state={st.save}>
          {st.save === 'saving' ? <Icon name="refresh" /> : st.save === 'saved' ? <Icon name="done" /> : null} {R.saveText(st)}
        </span>
        <button type="button" data-testid="editor-save" disabled={st.view !== 'ready' || st.save === 'saving'} onClick={() => void save()}>
          Сохранить (Ctrl+S)
        </button>
      </div>
      {st.view === 'ready' ? (
        <div className="editor-host" ref={host} data-testid="editor-host" />
      ) : (
        <div className="editor-message muted" data-testid="editor-message">
          {st.view === 'loading' ? R.LOADING_TEXT : st.view === 'toolarge' ? R.TOO_LARGE_TEXT : st.view === 'binary' ? R.BINARY_TEXT : `Ошибка: ${st.error}`}
        </div>
      )}
    </div>
  );
}
