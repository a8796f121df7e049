// One pane's terminal: the xterm instance, its add-ons and its session. It
// lives in the terminal registry, not in a React component, so moving the
// pane in the tree only moves its element.

import { Terminal, type ITheme } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebglAddon } from '@xterm/addon-webgl';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import type { Settings } from '../settings/store';
import { themeByName } from '../theme/themes';
import { TERMINAL_COMMANDS, comboFromEvent, shortcutMap } from '../settings/shortcuts';
import type { Leaf } from '../tabs/tree';
import { CursorBlink } from './blink';
import { drawChangedRows, skipEmptySelectionRedraws, syncScrollAreaAfterParse } from './draw';
import { floodKeepOf } from './jump';
import { Osc52Guard } from './osc52';
import { ReplayGate, type Chunk, type OutputRouter } from './output';
import { attachRenderer, pageWebglKind, type PaneRenderer } from './renderer';
import { fitsMinimum, openCall, refusalPhase } from './session';
import { failed } from '../app/notice';

/** How many animation frames a pane waits to become visible before it opens anyway. */
const VISIBLE_WAIT_FRAMES = 45;
const MIN_HOST_PX = 48;
const RESIZE_SETTLE_MS = 80;
const FONT_MIN = 8;
const FONT_MAX = 32;
const FONT_DEFAULT = 14;

/** A pane's element, which carries its terminal for the browser tests (see the constructor). */
type PaneHostElement = HTMLDivElement & { vornikTerminal?: Terminal };

/** What a pane needs of the work area; read anew on every use, so it may change. */
export interface PaneServices {
  api: Api;
  router: OutputRouter;
  settings(): Settings;
  changeSettings(patch: Settings): void;
  onSettings(fn: (s: Settings) => void): () => void;
  /** The pane got its session. */
  opened(paneId: string, sessionId: string): void;
  /** Opening failed: the error goes to the reconnection policy. */
  openFailed(paneId: string, error: string, phase: string | null): void;
  /** Typed input, for broadcast to the other panes of the tab. */
  typed(paneId: string, sessionId: string, data: string): void;
  openSearch(paneId: string): void;
  focused(paneId: string): void;
}

export function xtermTheme(name: unknown): ITheme {
  const t = themeByName(name);
  return { ...t, cursorAccent: t.background };
}

function isWebLink(uri: string): boolean {
  try {
    const u = new URL(uri);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

export class PaneTerminal {
  readonly term: Terminal;
  readonly fit = new FitAddon();
  readonly search = new SearchAddon();
  readonly el: HTMLDivElement;
  sessionId: string | undefined;
  /** Set when the session must survive this terminal (handed to another window). */
  keepSession = false;
  private started = false;
  private disposed = false;
  private hasFocus = false;
  private readonly osc52 = new Osc52Guard();
  // The length of the write whose end the terminal is reporting, while it does.
  private finishing = 0;
  private offOutput: (() => void) | null = null;
  private offSettings: (() => void) | null = null;
  private resizeTimer: ReturnType<typeof setTimeout> | null = null;
  private observer: ResizeObserver | null = null;
  private lastSize = { cols: 0, rows: 0 };
  private readonly blink: CursorBlink;
  /** What draws the pane; also the host element's `data-renderer`. */
  renderer: PaneRenderer = 'dom';

  constructor(
    readonly paneId: string,
    private readonly svc: PaneServices,
  ) {
    const s = svc.settings();
    this.el = document.createElement('div');
    this.el.className = 'xterm-host';
    this.blink = new CursorBlink(this.el);
    const term = new Terminal({
      fontFamily: String(s.fontFamily),
      fontSize: Number(s.fontSize) || FONT_DEFAULT,
      cursorBlink: true,
      scrollback: 10000,
      theme: xtermTheme(s.theme),
      allowProposedApi: true,
    });
    this.term = term;
    // The browser tests and benchmarks read the screen through the terminal's buffer:
    // the WebGL renderer draws into a canvas, where no text can be read back.
    (this.el as PaneHostElement).vornikTerminal = term;
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    // Emoji and other wide characters take two cells, as the server's wcwidth counts them;
    // with the older tables full-screen programs drift by a cell per such character.
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = '11';
    this.term.loadAddon(
      new WebLinksAddon((_ev, uri) => {
        // The host hands new-window requests for web addresses to the desktop's browser.
        if (isWebLink(uri)) window.open(uri, '_blank', 'noopener');
      }),
    );
    this.term.parser.registerOscHandler(52, (data) => {
      const text = this.osc52.accept(data, this.hasFocus);
      if (text !== null) this.svc.api.clipboard.write(text).catch(() => {});
      return true;
    });
    this.term.onData((data) => {
      this.blink.restart();
      const id = this.sessionId;
      if (!id) return;
      this.svc.api.session.write(id, data);
      this.svc.typed(this.paneId, id, data);
    });
    this.term.attachCustomKeyEventHandler((e) => this.onKey(e));
    this.el.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      if (this.term.hasSelection()) this.copySelection();
      else this.pasteClipboard();
    });
    this.offSettings = svc.onSettings((st) => this.applySettings(st));
  }

  /** Puts the terminal into `host` (its first mount or a move) and starts the session once. */
  mount(host: HTMLElement, leaf: Leaf): void {
    if (this.disposed) return;
    if (this.el.parentElement !== host) host.appendChild(this.el);
    if (!this.term.element) {
      this.term.open(this.el);
      skipEmptySelectionRedraws(this.term);
      syncScrollAreaAfterParse(this.term);
      attachRenderer(
        pageWebglKind(),
        () => new WebglAddon(),
        (addon) => this.term.loadAddon(addon as WebglAddon),
        (r) => {
          this.renderer = r;
          this.el.dataset.renderer = r;
          this.blinkIfFocused();
        },
      );
      this.term.textarea?.addEventListener('focus', () => {
        this.hasFocus = true;
        this.blinkIfFocused();
        this.svc.focused(this.paneId);
      });
      this.term.textarea?.addEventListener('blur', () => {
        this.hasFocus = false;
        this.blinkIfFocused();
      });
    }
    this.observer?.disconnect();
    this.observer = new ResizeObserver(() => this.scheduleResize());
    this.observer.observe(host);
    if (!this.started) {
      this.started = true;
      void this.start(leaf);
    }
  }

  unmount(): void {
    this.observer?.disconnect();
    this.observer = null;
  }

  focus(): void {
    this.term.focus();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.unmount();
    if (this.resizeTimer) clearTimeout(this.resizeTimer);
    this.offOutput?.();
    this.offSettings?.();
    this.blink.dispose();
    const id = this.sessionId;
    if (id && !this.keepSession) this.svc.api.session.close(id).catch(() => {});
    this.term.dispose();
    this.el.remove();
  }

  write(text: Chunk, parsed: () => void = () => {}): void {
    if (this.disposed) {
      parsed();
      return;
    }
    this.blink.restart();
    // xterm parses the first write after typing at once (a keystroke's echo); its rows
    // are then drawn at once too, out of the frame that shows them.
    let writing = true;
    let parsedNow = false;
    this.term.write(text, () => {
      if (writing) parsedNow = true;
      this.finishing = text.length;
      try {
        parsed();
      } finally {
        this.finishing = 0;
      }
    });
    writing = false;
    if (parsedNow) drawChangedRows(this.term);
  }

  /** The WebGL renderer blinks its cursor itself, by a timer of its own. */
  private blinkIfFocused(): void {
    this.blink.set(this.hasFocus && this.renderer === 'dom');
  }

  private async start(leaf: Leaf): Promise<void> {
    if (leaf.status === 'connected' && leaf.sessionId) {
      this.reattach(leaf.sessionId);
      return;
    }
    const size = await this.waitUntilMeasurable();
    if (this.disposed) return;
    const call = openCall(leaf.kind, leaf.serverId, size);
    const stopHolding = this.svc.router.expectOpen();
    try {
      const id = await this.svc.api.invoke<string>(call.cmd, { p: call.p });
      if (this.disposed) {
        // The pane went away while the session opened: nobody will show it.
        this.svc.api.session.close(id).catch(() => {});
        return;
      }
      this.sessionId = id;
      this.offOutput = this.svc.router.subscribe(id, (t, done) => this.write(t, done), () => floodKeepOf(this.term, this.finishing));
      this.lastSize = size ?? { cols: 80, rows: 24 };
      this.svc.opened(this.paneId, id);
    } catch (e) {
      if (this.disposed) return;
      const text = errorText(e);
      this.term.write(`\r\n\x1b[31mОшибка подключения: ${text}\x1b[0m\r\n`);
      this.svc.openFailed(this.paneId, text, refusalPhase(e));
    } finally {
      stopHolding();
    }
  }

  private reattach(id: string): void {
    this.sessionId = id;
    const gate = new ReplayGate((t, done) => this.write(t, done));
    // Output held for after the replay is parsed after it, not next: nothing of it is left out.
    this.offOutput = this.svc.router.subscribe(
      id,
      (t, done) => gate.data(t, done),
      () => (gate.holding ? null : floodKeepOf(this.term, this.finishing)),
    );
    this.svc.api.session.replay(id).then(
      (text) => gate.replayed(typeof text === 'string' ? text : ''),
      () => gate.replayed(''),
    );
    this.scheduleResize();
  }

  /** Waits (up to about 45 frames) for a host big enough to fit; gives the fitted size or null. */
  private waitUntilMeasurable(): Promise<{ cols: number; rows: number } | null> {
    return new Promise((resolve) => {
      let frames = 0;
      const check = () => {
        if (this.disposed) return resolve(null);
        const host = this.el.parentElement;
        const visible = !!host && host.offsetParent !== null && host.clientWidth >= MIN_HOST_PX && host.clientHeight >= MIN_HOST_PX;
        const proposal = visible ? this.fit.proposeDimensions() : undefined;
        if (visible && fitsMinimum(proposal)) {
          this.fit.fit();
          return resolve({ cols: this.term.cols, rows: this.term.rows });
        }
        if (++frames >= VISIBLE_WAIT_FRAMES) return resolve(null);
        requestAnimationFrame(check);
      };
      check();
    });
  }

  private scheduleResize(): void {
    if (this.resizeTimer) clearTimeout(this.resizeTimer);
    this.resizeTimer = setTimeout(() => {
      this.resizeTimer = null;
      this.refit();
    }, RESIZE_SETTLE_MS);
  }

  /** Fits to the pane when it is shown and the proposal is big enough; sends a changed size. */
  refit(): void {
    if (this.disposed) return;
    const host = this.el.parentElement;
    if (!host || host.offsetParent === null) return;
    if (!fitsMinimum(this.fit.proposeDimensions())) return;
    this.fit.fit();
    const { cols, rows } = this.term;
    if (this.sessionId && (cols !== this.lastSize.cols || rows !== this.lastSize.rows)) {
      this.lastSize = { cols, rows };
      this.svc.api.session.resize({ id: this.sessionId, cols, rows });
    }
  }

  private applySettings(s: Settings): void {
    if (this.disposed) return;
    const fontFamily = String(s.fontFamily);
    const fontSize = Number(s.fontSize) || FONT_DEFAULT;
    if (this.term.options.fontFamily !== fontFamily) this.term.options.fontFamily = fontFamily;
    if (this.term.options.fontSize !== fontSize) this.term.options.fontSize = fontSize;
    this.term.options.theme = xtermTheme(s.theme);
    this.scheduleResize();
  }

  copySelection(): void {
    const text = this.term.getSelection();
    if (text) this.svc.api.clipboard.write(text).catch(failed('Не удалось скопировать в буфер обмена'));
  }

  pasteClipboard(): void {
    this.svc.api.clipboard.read().then(
      (text) => {
        if (typeof text === 'string' && text) this.term.paste(text);
      },
      failed('Не удалось вставить из буфера обмена'),
    );
  }

  private keys: { bindings: unknown; map: Map<string, string> } | null = null;

  /** The terminal command the shortcut table gives this key press, if any. */
  private keyCommand(e: KeyboardEvent): string | undefined {
    const bindings = this.svc.settings().keybindings;
    if (!this.keys || this.keys.bindings !== bindings) this.keys = { bindings, map: shortcutMap(bindings) };
    const combo = comboFromEvent(e);
    const cmd = combo ? this.keys.map.get(combo) : undefined;
    return cmd && TERMINAL_COMMANDS.has(cmd) ? cmd : undefined;
  }

  private onKey(e: KeyboardEvent): boolean {
    if (e.type !== 'keydown') return true;
    const ctrl = e.ctrlKey && !e.altKey && !e.metaKey;
    const cmd = this.keyCommand(e);
    if (cmd === 'terminal-copy') this.copySelection();
    else if (cmd === 'terminal-paste') this.pasteClipboard();
    else if (cmd === 'terminal-search') this.svc.openSearch(this.paneId);
    if (cmd) {
      e.preventDefault();
      return false;
    }
    if (ctrl) {
      const size = Number(this.svc.settings().fontSize) || FONT_DEFAULT;
      let next: number | null = null;
      if (e.key === '+' || e.key === '=') next = Math.min(FONT_MAX, size + 1);
      else if (e.key === '-') next = Math.max(FONT_MIN, size - 1);
      else if (e.key === '0') next = FONT_DEFAULT;
      if (next !== null) {
        if (next !== size) this.svc.changeSettings({ fontSize: next });
        e.preventDefault();
        return false;
      }
    }
    return true;
  }
}
