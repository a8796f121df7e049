// The RDP desktop: the connection form, then the remote screen with its head buttons.
// Decisions live in ./rdp; this view paints frames in arrival order and forwards input.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ToolProps } from '../shared/tool';
import { errorText } from '../bridge/errors';
import { decodeFrame, frameBytes, type Frame } from './frames';
import { decodeJpegBitmap } from './jpeg';
import { PaintQueue, type Rect } from './paintqueue';
import { drawPicture, placement, presentDesktop, putPixels, toRemote } from './present';
import {
  COLOR_DEPTHS,
  FrameNotes,
  NETWORKS,
  RESOLUTIONS,
  RdpInputCoalescer,
  RdpMetrics,
  ResizeFollower,
  captureTitle,
  captureWanted,
  formFromSettings,
  formPort,
  openOptions,
  profileNote,
  rdpKeyAction,
  rdpStatus,
  resolutionLabel,
  resolutionSize,
  settingsPatch,
  type RdpForm,
} from './rdp';
import { failed } from '../app/notice';
import { HostKeyDialog } from '../prompts/HostKeyDialog';
import { Icon } from '../icons/Icon';

type Phase = 'form' | 'connecting' | 'live' | 'closed';

interface Decoded {
  bmp: ImageBitmap;
  ms: number;
}

async function decodeJpeg(data: Uint8Array): Promise<Decoded> {
  const t0 = performance.now();
  const bmp = await decodeJpegBitmap(data);
  return { bmp, ms: performance.now() - t0 };
}

export function RdpViewer(p: ToolProps & { attachId: string | null; back(): void }) {
  const api = p.api;
  const bodyRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const offRef = useRef<HTMLCanvasElement | null>(null);
  const idRef = useRef<string | null>(null);
  const held = useRef(new Set<number>());
  const metrics = useRef(new RdpMetrics(() => performance.now()));
  const presentQueued = useRef(false);
  const inputQueued = useRef(false);
  const follower = useRef<ResizeFollower | null>(null);
  const captureAsked = useRef(false);
  const [phase, setPhase] = useState<Phase>(p.attachId ? 'connecting' : 'form');
  const [size, setSize] = useState({ w: 0, h: 0 });
  const [fit, setFit] = useState(true);
  const [error, setError] = useState('');
  const [paintError, setPaintError] = useState('');
  const [form, setForm] = useState<RdpForm>(() => formFromSettings(p.settings));
  const [attempt, setAttempt] = useState(0);
  // The server came with another certificate key than the one kept: asked as a changed
  // SSH host key is. Taking it opens again with that key and the password just typed.
  const [keyQuestion, setKeyQuestion] = useState<{ host: string; fingerprint: string; previous: string } | null>(null);
  const acceptedKey = useRef<string | undefined>(undefined);
  const sentPassword = useRef('');
  const [platform, setPlatform] = useState<string | null>(null);
  const [viewFocused, setViewFocused] = useState(false);
  const [windowActive, setWindowActive] = useState(() => document.hasFocus());
  const [captureInForce, setCaptureInForce] = useState(false);
  const [desktopId, setDesktopId] = useState<string | null>(null);
  const fitRef = useRef(fit);
  fitRef.current = fit;
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const formRef = useRef(form);
  formRef.current = form;
  const captureSetting = p.settings?.rdpCaptureShortcuts !== false;

  const note = useCallback((line: string) => void api.desktop.rdpNote(line).catch(() => {}), [api]);

  const present = useCallback(() => {
    const c = canvasRef.current, off = offRef.current;
    if (c && off) presentDesktop(c, off, fitRef.current);
  }, []);

  // At most one presentation per animation frame, and none while the page is hidden.
  const requestPresent = useCallback(() => {
    if (presentQueued.current) return;
    presentQueued.current = true;
    requestAnimationFrame(() => {
      presentQueued.current = false;
      if (document.visibilityState !== 'visible') return;
      const t0 = performance.now();
      present();
      metrics.current.presented(performance.now() - t0);
      const c = canvasRef.current;
      const m = metrics.current.take(!!c && c.clientWidth > 0 && c.clientHeight > 0);
      if (m) note(m);
    });
  }, [present, note]);

  const send = useRef({
    pointer: (x: number, y: number, b: number) => idRef.current && void api.desktop.rdpPointer(idRef.current, x, y, b).catch(() => {}),
    wheel: (v: boolean, d: number) => idRef.current && void api.desktop.rdpWheel(idRef.current, v, d).catch(() => {}),
  });
  const coalescer = useRef(new RdpInputCoalescer({ pointer: (x, y, b) => send.current.pointer(x, y, b), wheel: (v, d) => send.current.wheel(v, d) }));
  const scheduleInput = () => {
    if (inputQueued.current) return;
    inputQueued.current = true;
    requestAnimationFrame(() => {
      inputQueued.current = false;
      coalescer.current.frame();
    });
  };

  const paint = useCallback(
    async (f: Frame, n: number, picture?: Promise<Decoded | null>, parts?: readonly Rect[]) => {
      if (f.kind === 'resize') {
        const next = document.createElement('canvas');
        next.width = f.width;
        next.height = f.height;
        if (offRef.current) next.getContext('2d')?.drawImage(offRef.current, 0, 0);
        offRef.current = next;
        setSize({ w: f.width, h: f.height });
        setPhase('live');
        sentPassword.current = '';
        requestPresent();
        canvasRef.current?.focus();
        return;
      }
      if (f.kind === 'closed') {
        setPhase('closed');
        setError(f.reason);
        const m = metrics.current.take(false, true);
        if (m) note(m);
        return;
      }
      if (f.kind !== 'raw' && f.kind !== 'jpeg') return;
      const off = offRef.current;
      const ctx = off?.getContext('2d');
      if (!off || !ctx) {
        note(FrameNotes.noCanvas(n));
        return;
      }
      try {
        if (f.kind === 'raw') {
          const t0 = performance.now();
          putPixels(ctx, f, parts);
          metrics.current.drawn(performance.now() - t0);
          metrics.current.raw(f.width, f.height);
        } else {
          const d = await (picture ?? decodeJpeg(f.data));
          if (!d) return;
          const { bmp, ms } = d;
          const t1 = performance.now();
          metrics.current.decoded(ms);
          drawPicture(ctx, bmp, f, parts);
          bmp.close?.();
          metrics.current.drawn(performance.now() - t1);
        }
        requestPresent();
      } catch (e) {
        const text = 'Кадр не нарисовался: ' + errorText(e);
        setPaintError(text);
        note(`кадр ${n}: ${text}`);
      }
    },
    [requestPresent, note],
  );

  useEffect(() => {
    api.invoke<string>('app_platform').then(setPlatform, () => setPlatform(null));
  }, [api]);

  // Connecting (or re-attaching to the desktop another window opened).
  useEffect(() => {
    const attach = p.attachId && attempt === 0 ? p.attachId : null;
    if (!attach && attempt === 0) return;
    let gone = false;
    let n = 0;
    const notes = new FrameNotes();
    metrics.current = new RdpMetrics(() => performance.now());
    const queue = new PaintQueue<Decoded, number>(
      (f) => decodeJpeg(f.data),
      (f, count, picture, parts) => (gone ? undefined : paint(f, count, picture, parts)),
      (d) => d.bmp.close(),
    );
    const ch = api.channel((m) => {
      n++;
      const count = n;
      const bytes = frameBytes(m);
      metrics.current.message(bytes?.length ?? 0);
      const f = decodeFrame(m);
      if (!f) {
        note(FrameNotes.undecodable(count, bytes?.length ?? 0));
        return;
      }
      const first = notes.first(count, f);
      if (first) note(first);
      if (f.kind === 'serverKey') {
        if (!gone) setKeyQuestion({ host: f.host, fingerprint: f.fingerprint, previous: f.previous });
        return;
      }
      queue.push(f, count);
    });
    setPhase('connecting');
    setError('');
    setPaintError('');
    let start: Promise<string>;
    if (attach) {
      start = api.desktop.rdpAttach(attach, ch).then(() => attach);
      follower.current = null;
    } else {
      const f = formRef.current;
      const b = bodyRef.current;
      const { width, height } = resolutionSize(f.resolution, b?.clientWidth ?? 0, b?.clientHeight ?? 0);
      note(profileNote(f, width, height));
      const opts = openOptions(f, width, height);
      if (acceptedKey.current) opts.serverKey = acceptedKey.current;
      acceptedKey.current = undefined;
      sentPassword.current = f.password;
      setKeyQuestion(null);
      start = api.desktop.rdpOpen(p.sessionId, opts, ch);
      follower.current =
        f.resolution === 'auto'
          ? new ResizeFollower({ width, height }, (w, h) => idRef.current && void api.desktop.rdpResize(idRef.current, w, h).catch(() => {}))
          : null;
    }
    start.then(
      (id) => {
        if (gone) {
          void api.desktop.rdpClose(id).catch(() => {});
          return;
        }
        idRef.current = id;
        setDesktopId(id);
        setForm((x) => ({ ...x, password: '' }));
      },
      (e) => {
        if (gone) return;
        setPhase('closed');
        setError(errorText(e));
      },
    );
    return () => {
      gone = true;
      queue.close();
      follower.current?.stop();
      ch.close?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [attempt]);

  // The view's size: presented again, and followed by the remote size in "auto".
  useEffect(() => {
    const b = bodyRef.current;
    if (!b || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => {
      requestPresent();
      if (phaseRef.current === 'live') follower.current?.changed(b.clientWidth, b.clientHeight);
    });
    ro.observe(b);
    return () => ro.disconnect();
  }, [requestPresent]);
  useEffect(() => requestPresent(), [fit, requestPresent]);

  const releaseAll = useCallback(() => {
    const id = idRef.current;
    if (id) for (const code of held.current) void api.desktop.rdpKey(id, code, false).catch(() => {});
    held.current.clear();
  }, [api]);

  useEffect(() => {
    const onVisible = () => document.visibilityState === 'visible' && requestPresent();
    const onFocus = () => setWindowActive(true);
    const onBlur = () => {
      setWindowActive(false);
      releaseAll();
    };
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('focus', onFocus);
    window.addEventListener('blur', onBlur);
    return () => {
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('blur', onBlur);
    };
  }, [requestPresent, releaseAll]);

  // Keyboard capture follows its conditions; the release keys give the keyboard back.
  const wanted = captureWanted({ platform, host: api.host, setting: captureSetting, live: phase === 'live', viewFocused, windowActive });
  useEffect(() => {
    const id = desktopId;
    if (!id) return;
    let stale = false;
    if (wanted) {
      captureAsked.current = true;
      api.desktop.rdpCapture(id, true).then(
        (on) => !stale && setCaptureInForce(on === true),
        () => !stale && setCaptureInForce(false),
      );
    } else if (captureAsked.current) {
      captureAsked.current = false;
      setCaptureInForce(false);
      void api.desktop.rdpCapture(id, false).catch(() => {});
    }
    return () => {
      stale = true;
    };
  }, [wanted, desktopId, api]);
  useEffect(
    () => () => {
      if (captureAsked.current && idRef.current) void api.desktop.rdpCapture(idRef.current, false).catch(() => {});
    },
    [api],
  );
  useEffect(
    () =>
      api.listen<string>('rdp-capture-release', (id) => {
        if (id !== idRef.current) return;
        if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
        canvasRef.current?.blur();
      }),
    [api],
  );

  const remoteAt = (e: React.PointerEvent | React.MouseEvent) => {
    const c = canvasRef.current, off = offRef.current;
    if (!c || !off || !idRef.current) return null;
    const r = c.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const pl = placement(c.clientWidth, c.clientHeight, ratio, off.width, off.height, fitRef.current);
    return toRemote(pl, ratio, e.clientX - r.left, e.clientY - r.top, off.width, off.height);
  };
  const key = (e: React.KeyboardEvent, down: boolean) => {
    const id = idRef.current;
    if (!id) return;
    const act = rdpKeyAction(e, down, captureSetting, held.current);
    if (act.consume) {
      e.preventDefault();
      e.stopPropagation();
    }
    if (act.send === null) return;
    if (down) held.current.add(act.send);
    else held.current.delete(act.send);
    void api.desktop.rdpKey(id, act.send, down).catch(() => {});
  };
  const back = () => {
    if (idRef.current) {
      const m = metrics.current.take(false, true);
      if (m) note(m);
      void api.desktop.rdpClose(idRef.current).catch(() => {});
    }
    idRef.current = null;
    setDesktopId(null);
    p.back();
  };
  const change = (c: Partial<RdpForm>) => {
    setForm((x) => ({ ...x, ...c }));
    const patch = settingsPatch(c);
    if (Object.keys(patch).length) p.changeSettings?.(patch);
  };
  const showForm = phase === 'form' || phase === 'closed';

  return (
    <div className="tool-panel desktop-view" data-testid="desktop-rdp"
      style={{ display: 'flex', flexDirection: 'column', flex: 1, minWidth: 0, minHeight: 0, width: '100%', height: '100%', overflow: 'hidden' }}
    >
      <div className="tool-head">
        <button type="button" title="Отключиться и выбрать способ подключения" onClick={back} data-testid="desktop-back">
          <Icon name="back" />
        </button>
        <strong>RDP</strong>
        <span className="muted" data-testid="desktop-status">
          {rdpStatus(phase, size.w, size.h)}
        </span>
        {p.head}
        <button
          type="button"
          title={captureTitle(captureInForce, captureSetting)}
          aria-pressed={captureSetting}
          data-testid="desktop-rdp-capture"
          onClick={() => p.changeSettings?.({ rdpCaptureShortcuts: !captureSetting })}
        >
          <Icon name="keyboard" />{captureInForce ? <Icon name="dot" className="icon-filled" /> : null}
        </button>
        <button
          type="button"
          title="Отправить Ctrl+Alt+Del на сервер"
          data-testid="desktop-rdp-cad"
          onClick={() => idRef.current && void api.desktop.rdpSecureAttention(idRef.current).catch(failed('Не удалось отправить Ctrl+Alt+Del'))}
        >
          CAD
        </button>
        <button type="button" onClick={() => setFit(!fit)}>{fit ? 'Показать один к одному' : 'Вписать в окно'}</button>
        <button type="button" onClick={() => void bodyRef.current?.parentElement?.requestFullscreen?.().catch(() => {})} title="Во весь экран"><Icon name="fullscreen" /></button>
      </div>
      {paintError && <div className="desktop-refusal muted">{paintError}</div>}
      <div ref={bodyRef} style={{ position: 'relative', flex: 1, minHeight: 200 }}>
        <canvas
          ref={canvasRef}
          tabIndex={0}
          data-testid="desktop-canvas"
          data-captures-keys=""
          className="desktop-canvas"
          style={{ position: 'absolute', inset: 0, width: '100%', height: '100%', visibility: phase === 'live' ? 'visible' : 'hidden', outline: 'none' }}
          onPointerMove={(e) => {
            const at = remoteAt(e);
            if (!at) return;
            coalescer.current.moved(at.x, at.y, e.buttons);
            scheduleInput();
          }}
          onPointerDown={(e) => {
            canvasRef.current?.focus();
            const at = remoteAt(e);
            if (at) coalescer.current.button(at.x, at.y, e.buttons);
          }}
          onPointerUp={(e) => {
            const at = remoteAt(e);
            if (at) coalescer.current.button(at.x, at.y, e.buttons);
          }}
          onContextMenu={(e) => e.preventDefault()}
          onWheel={(e) => {
            if (!idRef.current) return;
            coalescer.current.wheel(e.deltaX, e.deltaY, e.deltaMode);
            scheduleInput();
          }}
          onKeyDown={(e) => key(e, true)}
          onKeyUp={(e) => key(e, false)}
          onFocus={() => setViewFocused(true)}
          onBlur={() => {
            setViewFocused(false);
            releaseAll();
          }}
        />
        {phase === 'connecting' && <div className="muted" style={{ position: 'absolute', inset: 0, padding: 12 }}>подключение…</div>}
        {keyQuestion && (
          <HostKeyDialog
            prompt={{ requestId: keyQuestion.fingerprint, host: keyQuestion.host, fingerprint: keyQuestion.fingerprint, previous: keyQuestion.previous, kind: 'changed' }}
            answer={(accept) => {
              const q = keyQuestion;
              setKeyQuestion(null);
              if (!accept) {
                sentPassword.current = '';
                return;
              }
              acceptedKey.current = q.fingerprint;
              setForm((x) => ({ ...x, password: sentPassword.current }));
              setAttempt((a) => a + 1);
            }}
          />
        )}
        {showForm && (
          <form
            className="desktop-rdp-form"
            data-testid="desktop-rdp-form"
            style={{ position: 'absolute', inset: 0, overflow: 'auto', padding: 12, display: 'flex', flexDirection: 'column', gap: 8, maxWidth: 420 }}
            onSubmit={(e) => {
              e.preventDefault();
              if (form.user) setAttempt((a) => a + 1);
            }}
          >
            {phase === 'closed' && error && <div className="desktop-refusal" data-testid="desktop-refusal">{error}</div>}
            <label>
              Пользователь{' '}
              <input value={form.user} autoComplete="username" onChange={(e) => change({ user: e.target.value })} data-testid="desktop-rdp-user" />
            </label>
            <label>
              Пароль{' '}
              <input type="password" autoComplete="current-password" value={form.password} onChange={(e) => change({ password: e.target.value })} data-testid="desktop-rdp-password" />
            </label>
            <label>
              Домен <input value={form.domain} onChange={(e) => change({ domain: e.target.value })} data-testid="desktop-rdp-domain" />
            </label>
            <label>
              Порт{' '}
              <input inputMode="numeric" value={form.port} onChange={(e) => change({ port: e.target.value })} data-testid="desktop-rdp-port" />
            </label>
            <label>
              Разрешение{' '}
              <select value={form.resolution} onChange={(e) => change({ resolution: e.target.value })} data-testid="desktop-rdp-resolution">
                {RESOLUTIONS.map((r) => (
                  <option key={r} value={r}>{resolutionLabel(r)}</option>
                ))}
              </select>
            </label>
            <label>
              Цвет{' '}
              <select value={form.colorDepth} onChange={(e) => change({ colorDepth: Number(e.target.value) })}>
                {COLOR_DEPTHS.map(([d, label]) => (
                  <option key={d} value={d}>{label}</option>
                ))}
              </select>
            </label>
            <label>
              Сеть{' '}
              <select value={form.networkProfile} onChange={(e) => change({ networkProfile: e.target.value })} data-testid="desktop-rdp-network">
                {NETWORKS.map(([v, label]) => (
                  <option key={v} value={v}>{label}</option>
                ))}
              </select>
            </label>
            <label>
              <input type="checkbox" checked={form.economy} onChange={(e) => change({ economy: e.target.checked })} /> Экономить трафик: без обоев, тем и анимации
            </label>
            <label>
              <input type="checkbox" checked={captureSetting} onChange={(e) => change({ captureShortcuts: e.target.checked })} /> Передавать сочетания клавиш в удалённый сеанс
            </label>
            <label>
              <input type="checkbox" checked={form.autologon} onChange={(e) => change({ autologon: e.target.checked })} /> Входить сразу, без окна входа на сервере
            </label>
            <button type="submit" disabled={!form.user || formPort(form) === null} data-testid="desktop-rdp-connect">Подключиться</button>
          </form>
        )}
      </div>
    </div>
  );
}
