// The "Desktop" tool: what the server offers, the VNC and RDP servers' setup, and the
// desktops themselves. Decoding, keys and the placement maths live in plain modules; this
// view only paints and forwards input.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ToolProps } from '../shared/tool';
import { errorText } from '../bridge/errors';
import { decodeFrame, type Frame } from './frames';
import { isPasteChord, skipRepeat, vncButtons, vncKeysym, vncWheelMask } from './input';
import { decodeJpegPicture, type Picture } from './jpeg';
import { PaintQueue, type Rect } from './paintqueue';
import { drawPicture, placement, presentDesktop, putPixels, toRemote } from './present';
import { RemoteClipboardGuard } from './clipboard';
import { RdpViewer } from './RdpViewer';
import { RdpSetup } from './RdpSetup';
import { vncTargets, type VncTarget } from './setup';
import { failed } from '../app/notice';
import { Icon } from '../icons/Icon';

type Obj = Record<string, any>;
type View = 'chooser' | 'vnc' | 'vnc-setup' | 'rdp' | 'rdp-setup';

function Listening({ d }: { d: Obj | null }) {
  if (!d) return null;
  const l: string[] = Array.isArray(d.listening) ? d.listening : [];
  return (
    <>
      {l.length > 0 && <div className="muted">Слушает: {l.join(', ')}</div>}
      {d.desktop === 'нет' && <div className="muted">Графической среды на сервере нет.</div>}
    </>
  );
}

export function DesktopTool(p: ToolProps) {
  const [view, setView] = useState<View>('chooser');
  const [attachId, setAttachId] = useState<string | null>(null);
  const [vnc, setVnc] = useState<Obj | null>(null);
  const [vncErr, setVncErr] = useState('');
  const [rdp, setRdp] = useState<Obj | null>(null);
  const [rdpErr, setRdpErr] = useState('');
  const [checked, setChecked] = useState(false);
  // The port picked among several that detection found; none while there is only one.
  const [vncPort, setVncPort] = useState<number | null>(null);
  const targets = vncTargets(vnc);
  const target: VncTarget | undefined = targets.find((t) => t.port === vncPort) ?? targets[0];

  const detect = useCallback(() => {
    setVnc(null);
    setRdp(null);
    p.api.desktop.detect(p.sessionId).then(setVnc, (e) => setVncErr(errorText(e)));
    p.api.desktop.rdpDetect(p.sessionId).then(setRdp, (e) => setRdpErr(errorText(e)));
  }, [p.api, p.sessionId]);

  useEffect(() => {
    let gone = false;
    p.api.desktop.active(p.sessionId).then(
      (a) => {
        if (gone) return;
        setChecked(true);
        if (a && (a.kind === 'vnc' || a.kind === 'rdp')) {
          setAttachId(a.id);
          setView(a.kind);
        } else detect();
      },
      () => {
        if (!gone) {
          setChecked(true);
          detect();
        }
      },
    );
    return () => {
      gone = true;
    };
  }, [p.api, p.sessionId, detect]);

  if (!checked) return <div className="tool-panel" data-testid="desktop-tool" />;
  if (view === 'vnc')
    return (
      <VncViewer
        {...p}
        attachId={attachId}
        target={target}
        back={() => {
          setAttachId(null);
          setView('chooser');
          detect();
        }}
        setup={() => setView('vnc-setup')}
      />
    );
  if (view === 'rdp')
    return (
      <RdpViewer
        {...p}
        attachId={attachId}
        back={() => {
          setAttachId(null);
          setView('chooser');
          detect();
        }}
      />
    );
  if (view === 'rdp-setup') return <RdpSetup {...p} detection={rdp} redetect={detect} back={() => setView('chooser')} />;
  if (view === 'vnc-setup') return <VncSetup {...p} detection={vnc} redetect={detect} back={() => setView('chooser')} />;
  return (
    <div className="tool-panel desktop-chooser" data-testid="desktop-tool">
      <div className="tool-head">
        <strong>Рабочий стол</strong>
        {p.head}
      </div>
      {/* Buttons first in each tile, the detection below them: what detection brings in
          grows a tile downwards and never moves a button out from under the pointer. */}
      <div className="desktop-tiles">
        <div className="desktop-tile" data-testid="desktop-tile-vnc">
          <button type="button" data-testid="desktop-open-vnc" onClick={() => setView('vnc')}>
            <strong>VNC</strong>
            <div className="muted">Вход через канал SSH. Проброс порта не требуется</div>
          </button>
          <button type="button" onClick={() => setView('vnc-setup')} data-testid="desktop-vnc-setup">
            {' Настроить VNC'}
          </button>
          <div data-testid="desktop-vnc-summary">{vncErr || (vnc ? String(vnc.summary ?? '') : 'Смотрю, что на сервере…')}</div>
          <Listening d={vnc} />
          {targets.length > 1 && (
            <label>
              {'Сервер VNC '}
              <select value={target?.port} onChange={(e) => setVncPort(Number(e.target.value))} data-testid="desktop-vnc-port">
                {targets.map((t) => (
                  <option key={t.port} value={t.port}>
                    {t.label}
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>
        <div className="desktop-tile" data-testid="desktop-tile-rdp">
          <button type="button" data-testid="desktop-open-rdp" onClick={() => setView('rdp')}>
            <strong>RDP</strong>
            <div className="muted">Подключение внутри SSH-канала. Вход по учётной записи сервера</div>
          </button>
          <button type="button" onClick={() => setView('rdp-setup')} data-testid="desktop-rdp-setup">
            {' Настроить RDP'}
          </button>
          <div data-testid="desktop-rdp-summary">{rdpErr || (rdp ? String(rdp.summary ?? '') : 'Смотрю, что там с RDP…')}</div>
          <Listening d={rdp} />
        </div>
      </div>
    </div>
  );
}

function VncSetup(p: ToolProps & { detection: Obj | null; redetect(): void; back(): void }) {
  const d = p.detection;
  const [sudo, setSudo] = useState('');
  const [busy, setBusy] = useState('');
  const [note, setNote] = useState('');
  const [pw, setPw] = useState('');
  const [pwNote, setPwNote] = useState('');
  const installed: Obj[] = Array.isArray(d?.installed) ? d!.installed : [];
  const pm = String(d?.packageManager ?? '');
  const sudoMode = String(d?.sudo ?? '');
  const noPw = sudoMode === 'без пароля';
  const install = async () => {
    setBusy('install');
    try {
      const r = await p.api.desktop.install(p.sessionId, pm, sudo);
      if (r.ok) {
        setNote('Поставили. Осталось задать пароль и запустить.');
        setSudo('');
        p.redetect();
      } else setNote(String(r.error || 'установка не удалась'));
    } catch (e) {
      setNote(errorText(e) || 'установка не удалась');
    }
    setBusy('');
  };
  const save = async () => {
    setBusy('pw');
    try {
      const r = await p.api.desktop.setPassword(p.sessionId, pw);
      setPwNote(r.ok ? 'Пароль рабочего стола сохранён.' : String(r.error || 'не удалось сохранить пароль'));
    } catch (e) {
      setPwNote(errorText(e) || 'не удалось сохранить пароль');
    }
    setBusy('');
  };
  const missing = [!pm && 'не найден менеджер пакетов', sudoMode === 'нет' && 'нет прав sudo'].filter(Boolean).join(', ');
  return (
    <div className="tool-panel desktop-setup" data-testid="desktop-vnc-setup-view">
      <div className="tool-head">
        <button type="button" onClick={p.back}>{' Назад'}</button>
        <strong>{' Настройка VNC'}</strong>
      </div>
      <div>{d ? String(d.summary ?? '') : 'Смотрю, что на сервере…'}</div>
      <div className="muted">
        {installed.length ? 'Найдено: ' + installed.map((i) => i.name).join(', ') : 'Программ VNC не найдено'}
        {pm && ' · пакеты ставит ' + pm}
        {sudoMode && ' · sudo: ' + sudoMode}
      </div>
      {d && !installed.length && !d.canInstall && <div>Установка отсюда недоступна: {missing}.</div>}
      {d && d.canInstall && (
        <section>
          <h4>Установить сервер VNC</h4>
          <label>
            Пароль sudo{' '}
            <input type="password" value={sudo} placeholder={noPw ? 'не требуется' : ''} onChange={(e) => setSudo(e.target.value)} data-testid="desktop-sudo" />
          </label>
          <div className="muted">Пароль не сохраняется.</div>
          <button type="button" disabled={!!busy || (!sudo && !noPw)} onClick={() => void install()} data-testid="desktop-install">
            {busy === 'install' ? 'Ставлю…' : 'Поставить ' + (pm === 'apt-get' ? 'x11vnc' : 'tigervnc')}
          </button>
          {note && <div data-testid="desktop-install-note">{note}</div>}
        </section>
      )}
      <section>
        <h4>Пароль рабочего стола</h4>
        <input type="password" value={pw} placeholder="Не длиннее восьми символов" onChange={(e) => setPw(e.target.value)} data-testid="desktop-password" />
        <div className="muted">
          Длиннее восьми символов протокол не хранит. После нескольких неудачных попыток входа сервер закрывает доступ до перезапуска службы.
        </div>
        <button type="button" disabled={!!busy} onClick={() => void save()} data-testid="desktop-password-save">
          {busy === 'pw' ? 'Сохраняю…' : 'Сохранить пароль'}
        </button>
        {pwNote && <div data-testid="desktop-password-note">{pwNote}</div>}
      </section>
    </div>
  );
}

interface Refusal {
  message: string;
  needsPassword: boolean;
  blacklisted: boolean;
}

function refusalOf(e: unknown): Refusal {
  if (e && typeof e === 'object' && 'message' in (e as Obj))
    return { message: String((e as Obj).message), needsPassword: !!(e as Obj).needsPassword, blacklisted: !!(e as Obj).blacklisted };
  return { message: errorText(e), needsPassword: false, blacklisted: false };
}

function VncViewer(p: ToolProps & { attachId: string | null; target?: VncTarget; back(): void; setup(): void }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const offRef = useRef<HTMLCanvasElement | null>(null);
  const idRef = useRef<string | null>(null);
  const held = useRef(new Set<number>());
  const guard = useRef(new RemoteClipboardGuard());
  const [phase, setPhase] = useState<'connecting' | 'live' | 'closed'>('connecting');
  const [size, setSize] = useState({ w: 0, h: 0 });
  const [fit, setFit] = useState(true);
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [password, setPassword] = useState('');
  const [attempt, setAttempt] = useState(0);
  const fitRef = useRef(fit);
  fitRef.current = fit;

  const present = useCallback(() => {
    const c = canvasRef.current, off = offRef.current;
    if (c && off) presentDesktop(c, off, fitRef.current);
  }, []);
  // One update comes as many rectangles: the visible canvas is redrawn once per
  // animation frame, not once per rectangle.
  const presentQueued = useRef(false);
  const presentSoon = useCallback(() => {
    if (presentQueued.current) return;
    presentQueued.current = true;
    requestAnimationFrame(() => {
      presentQueued.current = false;
      present();
    });
  }, [present]);

  const paint = useCallback(
    (f: Frame, bitmap?: Picture | null, parts?: readonly Rect[]) => {
      if (f.kind === 'resize') {
        const next = document.createElement('canvas');
        next.width = f.width;
        next.height = f.height;
        if (offRef.current) next.getContext('2d')?.drawImage(offRef.current, 0, 0);
        offRef.current = next;
        setSize({ w: f.width, h: f.height });
        setPhase('live');
        present();
        canvasRef.current?.focus();
        return;
      }
      if (f.kind === 'closed') {
        setPhase('closed');
        setRefusal({ message: f.reason || 'Соединение закрыто', needsPassword: f.needsPassword, blacklisted: f.blacklisted });
        return;
      }
      if (f.kind === 'text') {
        const t = guard.current.accept(f.text, document.activeElement === canvasRef.current);
        if (t !== null) void p.api.clipboard.write(t).catch(() => {});
        return;
      }
      const off = offRef.current;
      const ctx = off?.getContext('2d');
      if (!off || !ctx) return;
      if (f.kind === 'raw') {
        putPixels(ctx, f, parts);
        presentSoon();
      } else if (f.kind === 'copy') {
        ctx.drawImage(off, f.srcX, f.srcY, f.width, f.height, f.x, f.y, f.width, f.height);
        presentSoon();
      } else if (f.kind === 'jpeg' && bitmap) {
        drawPicture(ctx, bitmap.image, f, parts);
        bitmap.close();
        presentSoon();
      }
    },
    [p.api, presentSoon],
  );

  useEffect(() => {
    let gone = false;
    const queue = new PaintQueue<Picture>((f) => decodeJpegPicture(f.data), (f, _tag, picture, parts) => paintFrame(f, picture, parts), (pic) => pic.close());
    const paintFrame = async (f: Frame, picture?: Promise<Picture | null>, parts?: readonly Rect[]) => {
      const pic = picture ? await picture.catch(() => null) : undefined;
      if (!gone) paint(f, pic, parts);
      else pic?.close();
    };
    const ch = p.api.channel((bytes) => {
      const f = decodeFrame(bytes);
      if (f) queue.push(f, undefined);
    });
    setPhase('connecting');
    setRefusal(null);
    const start = p.attachId && attempt === 0
      ? p.api.desktop.vncAttach(p.attachId, ch).then(() => p.attachId!)
      : p.api.desktop.vncOpen(p.sessionId, ch, password || undefined, p.target && { host: p.target.host, port: p.target.port });
    start.then(
      (id) => {
        if (gone) {
          void p.api.desktop.vncClose(id).catch(() => {});
          return;
        }
        idRef.current = id;
      },
      (e) => {
        if (gone) return;
        setPhase('closed');
        setRefusal(refusalOf(e));
      },
    );
    return () => {
      gone = true;
      queue.close();
      ch.close?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [attempt]);

  useEffect(() => {
    const onResize = () => present();
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [present]);
  useEffect(() => present(), [fit, present]);

  const pointer = (e: React.PointerEvent | React.MouseEvent, buttons: number) => {
    const c = canvasRef.current, id = idRef.current, off = offRef.current;
    if (!c || !id || !off) return;
    const r = c.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const pl = placement(c.clientWidth, c.clientHeight, ratio, off.width, off.height, fitRef.current);
    const at = toRemote(pl, ratio, e.clientX - r.left, e.clientY - r.top, off.width, off.height);
    if (at) void p.api.desktop.vncPointer(id, at.x, at.y, buttons).catch(() => {});
    return at;
  };
  const key = (e: React.KeyboardEvent, down: boolean) => {
    const id = idRef.current;
    if (!id) return;
    if (down && isPasteChord(e.key, e.ctrlKey, e.metaKey)) {
      e.preventDefault();
      void p.api.clipboard.read().then((t) => p.api.desktop.vncPaste(id, t)).catch(() => {});
      return;
    }
    if (down && skipRepeat(e.key, e.repeat)) {
      e.preventDefault();
      return;
    }
    const sym = vncKeysym(e.key, e.code);
    if (sym === null) return;
    e.preventDefault();
    if (down) held.current.add(sym);
    else held.current.delete(sym);
    void p.api.desktop.vncKey(id, sym, down).catch(() => {});
  };
  const releaseAll = () => {
    const id = idRef.current;
    if (!id) return;
    for (const sym of held.current) void p.api.desktop.vncKey(id, sym, false).catch(() => {});
    held.current.clear();
  };
  const back = () => {
    if (idRef.current) void p.api.desktop.vncClose(idRef.current).catch(() => {});
    idRef.current = null;
    p.back();
  };

  return (
    <div className="tool-panel desktop-view" data-testid="desktop-vnc">
      <div className="tool-head">
        <button type="button" title="Отключиться и выбрать способ подключения" onClick={back} data-testid="desktop-back">
          <Icon name="back" />
        </button>
        <strong>VNC</strong>
        <span className="muted" data-testid="desktop-status">
          {phase === 'live' ? `${size.w}×${size.h}` : phase === 'connecting' ? 'подключение…' : 'нет связи'}
        </span>
        <button type="button" onClick={p.setup} title="Настроить сервер"><Icon name="settings" /></button>
        {p.head}
        <button type="button" onClick={() => setFit(!fit)}>{fit ? 'Показать один к одному' : 'Вписать в окно'}</button>
        <button type="button" onClick={() => idRef.current && void p.api.desktop.vncRefresh(idRef.current, true).catch(failed('Не удалось обновить экран'))}>
          Перерисовать экран целиком
        </button>
        <button type="button" onClick={() => void canvasRef.current?.parentElement?.requestFullscreen?.().catch(() => {})} title="Во весь экран"><Icon name="fullscreen" /></button>
      </div>
      {phase === 'closed' && refusal && (
        <div className="desktop-refusal" data-testid="desktop-refusal">
          <div>{refusal.message}</div>
          {refusal.blacklisted && (
            <div className="muted">
              Сервер временно закрыл доступ после неудачных попыток входа. Снимается перезапуском службы: <code>systemctl restart vncserver@:1</code>
            </div>
          )}
          {refusal.needsPassword && (
            <form
              onSubmit={(e) => {
                e.preventDefault();
                setAttempt((a) => a + 1);
              }}
            >
              <input type="password" placeholder="Пароль VNC" value={password} onChange={(e) => setPassword(e.target.value)} data-testid="desktop-vnc-password" autoFocus />
              <button type="submit" data-testid="desktop-vnc-connect">Подключиться</button>
            </form>
          )}
          {!refusal.needsPassword && !refusal.blacklisted && (
            <>
              <button type="button" onClick={() => setAttempt((a) => a + 1)}>Повторить</button>
              <button type="button" onClick={p.setup}>{' Настроить сервер'}</button>
            </>
          )}
        </div>
      )}
      <canvas
        ref={canvasRef}
        tabIndex={0}
        data-testid="desktop-canvas"
        className="desktop-canvas"
        style={{ width: '100%', flex: 1, minHeight: 200, display: phase === 'closed' ? 'none' : 'block', outline: 'none' }}
        onPointerMove={(e) => pointer(e, vncButtons(e.buttons))}
        onPointerDown={(e) => {
          canvasRef.current?.focus();
          pointer(e, vncButtons(e.buttons));
        }}
        onPointerUp={(e) => pointer(e, vncButtons(e.buttons))}
        onContextMenu={(e) => e.preventDefault()}
        onWheel={(e) => {
          const mask = vncWheelMask(e.deltaX, e.deltaY);
          if (!mask) return;
          const at = pointer(e, mask);
          if (at && idRef.current) void p.api.desktop.vncPointer(idRef.current, at.x, at.y, 0).catch(() => {});
        }}
        onKeyDown={(e) => key(e, true)}
        onKeyUp={(e) => key(e, false)}
        onBlur={releaseAll}
      />
    </div>
  );
}
