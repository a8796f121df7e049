// The "Сравнить файлы" card of the tools tab and the comparison view it opens. Each
// side is a file of this machine or of a connected session's server.
import { useEffect, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { onePath } from '../bridge/dialogs';
import { errorText } from '../bridge/errors';
import { folderLike, joinPath, parentPath, type Listing } from '../files/rules';
import type { Span } from './codemirror';
import * as R from './rules';
import { newId } from '../tasks/rules';
import './editor.css';
import { Icon } from '../icons/Icon';

export interface SessionChoice {
  sessionId: string;
  title: string;
}

/** A folder browser of the session's server: folders open, a file is the choice. */
function RemoteFilePicker(p: { api: Api; sessionId: string; start: string; onPick: (path: string) => void; onClose: () => void }) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState('');
  const go = (dir: string) => {
    setError('');
    setListing(null);
    void p.api.sftp.list<Listing>(p.sessionId, dir).then(setListing, (e) => setError(errorText(e)));
  };
  useEffect(() => go(p.start), []); // eslint-disable-line react-hooks/exhaustive-deps
  const entries = [...(listing?.entries ?? [])].sort((a, b) => Number(folderLike(b)) - Number(folderLike(a)) || a.name.localeCompare(b.name));
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && p.onClose()}>
      <div className="modal" role="dialog" aria-label="Выбрать файл" data-testid="diff-remote-picker">
        <div className="modal-title">Выбрать файл</div>
        <div className="muted" data-testid="diff-remote-picker-path">
          {listing?.path ?? ''}
        </div>
        {error && <div className="error">{error}</div>}
        {!listing && !error && <div className="muted">Читаю каталог…</div>}
        {listing && (
          <div className="diff-picker-rows" style={{ maxHeight: '50vh', overflow: 'auto' }}>
            {listing.path !== '/' && (
              <button type="button" className="diff-picker-row" onClick={() => go(parentPath(listing.path))}>
                ..
              </button>
            )}
            {entries.length === 0 && <div className="muted">Каталог пуст</div>}
            {entries.map((e) => (
              <button
                type="button"
                key={e.name}
                className="diff-picker-row"
                data-testid="diff-remote-picker-entry"
                data-name={e.name}
                onClick={() => (folderLike(e) ? go(joinPath(listing.path, e.name)) : p.onPick(joinPath(listing.path, e.name)))}
              >
                {folderLike(e) ? <><Icon name="folder" /> {e.name}</> : e.name}
              </button>
            ))}
          </div>
        )}
        <div className="modal-buttons">
          <button type="button" onClick={p.onClose}>
            Отмена
          </button>
        </div>
      </div>
    </div>
  );
}

function SidePicker(p: { api: Api; caption: string; sessions: SessionChoice[]; where: string; path: string; testId: string; set: (where: string, path: string) => void }) {
  const [browsing, setBrowsing] = useState(false);
  const pick = async () => {
    if (p.where) return setBrowsing(true);
    const chosen = onePath(await p.api.dialogs.open({ title: p.caption, multiple: false }).catch(() => null));
    if (chosen) p.set(p.where, chosen);
  };
  return (
    <fieldset className="diff-card-side" data-testid={p.testId}>
      <legend>{p.caption}</legend>
      <div className="diff-card-row">
        <label>
          Где{' '}
          <select data-testid={`${p.testId}-where`} value={p.where} onChange={(e) => p.set(e.target.value, p.path)}>
            <option value="">на этой машине</option>
            {p.sessions.map((s) => (
              <option key={s.sessionId} value={s.sessionId}>
                {s.title}
              </option>
            ))}
          </select>
        </label>
        <input
          data-testid={`${p.testId}-path`}
          placeholder={p.where ? '/etc/nginx/nginx.conf' : '/home/user/file.txt'}
          value={p.path}
          onChange={(e) => p.set(p.where, e.target.value)}
        />
        <button type="button" data-testid={`${p.testId}-pick`} onClick={() => void pick()}>
          Выбрать файл
        </button>
      </div>
      {browsing && p.where && (
        <RemoteFilePicker
          api={p.api}
          sessionId={p.where}
          start={R.browseStart(p.path)}
          onPick={(path) => {
            setBrowsing(false);
            p.set(p.where, path);
          }}
          onClose={() => setBrowsing(false)}
        />
      )}
    </fieldset>
  );
}

export function DiffCard({ api, sessions }: { api: Api; sessions: SessionChoice[] }) {
  const [a, setA] = useState({ where: '', path: '' });
  const [b, setB] = useState({ where: '', path: '' });
  const [busy, setBusy] = useState(false);
  // The running compare's id: the cancel button and leaving the card stop it by this.
  const job = useRef<string | null>(null);
  const [answer, setAnswer] = useState<{ diff?: R.FileDiff; error?: string } | null>(null);
  // A side whose session went away is read on this machine again.
  const live = (w: string) => (sessions.some((s) => s.sessionId === w) ? w : '');
  const cancel = () => {
    if (job.current) void api.diff.cancel(job.current).catch(() => {});
  };
  useEffect(() => cancel, []); // eslint-disable-line react-hooks/exhaustive-deps
  const run = async () => {
    const id = newId();
    job.current = id;
    setBusy(true);
    setAnswer(null);
    try {
      const diff = await api.diff.files<R.FileDiff>(R.diffSide(live(a.where), a.path), R.diffSide(live(b.where), b.path), id);
      setAnswer({ diff });
    } catch (e) {
      setAnswer({ error: errorText(e) });
    } finally {
      if (job.current === id) job.current = null;
      setBusy(false);
    }
  };
  return (
    <div className="diff-card" data-testid="tool-diff">
      <div className="tools-card-title">Сравнить файлы</div>
      <div className="muted">Одинаковы ли и чем отличаются</div>
      <SidePicker api={api} caption="Первый файл" sessions={sessions} where={live(a.where)} path={a.path} testId="diff-a" set={(where, path) => setA({ where, path })} />
      <SidePicker api={api} caption="Второй файл" sessions={sessions} where={live(b.where)} path={b.path} testId="diff-b" set={(where, path) => setB({ where, path })} />
      <div className="muted">Каждая сторона - эта машина или любой подключённый сервер.</div>
      <div>
        <button type="button" data-testid="diff-run" disabled={busy || !a.path.trim() || !b.path.trim()} onClick={() => void run()}>
          {busy ? 'Сравниваю…' : 'Сравнить'}
        </button>
        {busy && (
          <button type="button" data-testid="diff-cancel" onClick={cancel}>
            Отменить
          </button>
        )}
      </div>
      {answer?.error && (
        <div className="error" data-testid="diff-error">
          {answer.error}
        </div>
      )}
      {answer?.diff && <CompareView diff={answer.diff} />}
    </div>
  );
}

function SideInfo({ side, same }: { side: R.DiffSideInfo; same: boolean }) {
  return (
    <div className="diff-side" data-testid="diff-side">
      <div>{side.label}</div>
      <div className="muted">{R.sideText(side)}</div>
      <div className={same ? 'diff-same-sha' : ''} title={side.sha256} data-testid="diff-sha">
        {R.shortSha(side.sha256)}
        {same ? <> <Icon name="done" /></> : ''}
      </div>
    </div>
  );
}

export function CompareView({ diff }: { diff: R.FileDiff }) {
  const [hl, setHl] = useState<((line: string) => Span[]) | null>(null);
  useEffect(() => {
    let live = true;
    void import('./codemirror')
      .then((cm) => cm.highlighter(R.diffMode(diff)))
      .then((f) => live && setHl(() => f), () => {});
    return () => {
      live = false;
    };
  }, [diff]);
  const same = R.sameDigests(diff);
  return (
    <div className="diff-view" data-testid="diff-view">
      <div className="diff-sides">
        {diff.sideA && <SideInfo side={diff.sideA} same={same} />}
        {diff.sideB && <SideInfo side={diff.sideB} same={same} />}
      </div>
      <div className="diff-verdict" data-testid="diff-verdict">
        {R.verdict(diff)}
      </div>
      {diff.note && <div data-testid="diff-note">{diff.note}</div>}
      {diff.truncated && <div data-testid="diff-truncated">{diff.truncated}</div>}
      {!!diff.lines?.length && (
        <div className="diff-lines" data-testid="diff-lines">
          {diff.lines.map((l, i) => (
            <div key={i} className={`diff-line ${l.tag}`} data-testid="diff-line" data-tag={l.tag}>
              <span className="num">{l.a ?? ''}</span>
              <span className="num">{l.b ?? ''}</span>
              <span className="sign">{R.lineSign(l.tag)}</span>
              <span className="text">{hl ? hl(l.text).map((s, j) => <span key={j} className={s.cls || undefined}>{s.text}</span>) : l.text}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
