// Messages, questions and file dialogs through the framework's dialog plug-in.

import type { Bridge } from './bridge';

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

export type DialogButtons =
  | 'Ok'
  | 'YesNo'
  | { OkCustom: string }
  | { OkCancelCustom: [string, string] };

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The standard confirmation of every destructive action. */
export const CONFIRM_TITLE = 'Vornik';
export const CONFIRM_OK = 'Да';
export const CONFIRM_CANCEL = 'Отмена';

export function messageButtons(ok?: string, cancel?: string): DialogButtons {
  if (ok !== undefined && cancel !== undefined) return { OkCancelCustom: [ok, cancel] };
  if (ok !== undefined) return { OkCustom: ok };
  if (cancel !== undefined) return { OkCancelCustom: ['Ok', cancel] };
  return 'Ok';
}

export function questionButtons(ok?: string, cancel?: string): { buttons: DialogButtons; okLabel: string } {
  if (ok === undefined && cancel === undefined) return { buttons: 'YesNo', okLabel: 'Yes' };
  const okLabel = ok ?? 'Yes';
  return { buttons: { OkCancelCustom: [okLabel, cancel ?? 'No'] }, okLabel };
}

/** A host answers with the pressed button's label; a scripted host may answer a plain boolean. */
export function pressedOk(answer: unknown, okLabel: string): boolean {
  if (typeof answer === 'boolean') return answer;
  return answer === okLabel;
}

export class Dialogs {
  /** Told after every native dialog has gone (the work area puts the focus back into the terminal). */
  closed: (() => void) | null = null;

  constructor(private readonly bridge: Bridge) {}

  private shown<T>(answer: Promise<T>): Promise<T> {
    const after = () => {
      try {
        this.closed?.();
      } catch {
        // The dialog's answer matters more than what follows it.
      }
    };
    answer.then(after, after);
    return answer;
  }

  message(text: string, opts: MessageOptions = {}): Promise<unknown> {
    return this.invokeDialog('plugin:dialog|message', {
      message: text,
      title: opts.title ?? CONFIRM_TITLE,
      kind: opts.kind ?? 'info',
      buttons: messageButtons(opts.okLabel, opts.cancelLabel),
    });
  }

  async ask(text: string, opts: MessageOptions = {}): Promise<boolean> {
    const { buttons, okLabel } = questionButtons(opts.okLabel, opts.cancelLabel);
    const answer = await this.invokeDialog('plugin:dialog|message', {
      message: text,
      title: opts.title ?? CONFIRM_TITLE,
      kind: opts.kind ?? 'info',
      buttons,
    });
    return pressedOk(answer, okLabel);
  }

  /** Title Vornik, a warning, "Да" / "Отмена"; a failing dialog counts as "no". */
  async confirm(text: string): Promise<boolean> {
    try {
      return await this.ask(text, { title: CONFIRM_TITLE, kind: 'warning', okLabel: CONFIRM_OK, cancelLabel: CONFIRM_CANCEL });
    } catch {
      return false;
    }
  }

  /** null when cancelled, else a path or a list of paths as the host answers. */
  open(options: OpenOptions): Promise<string | string[] | null> {
    return this.invokeDialog('plugin:dialog|open', { options });
  }

  save(options: SaveOptions): Promise<string | null> {
    return this.invokeDialog('plugin:dialog|save', { options });
  }

  private invokeDialog<T = unknown>(cmd: string, args: Record<string, unknown>): Promise<T> {
    return this.shown(this.bridge.invoke<T>(cmd, args));
  }
}

/** A dialog answer as one path: the first of a list, or null when nothing was chosen. */
export function onePath(answer: unknown): string | null {
  if (typeof answer === 'string') return answer || null;
  if (Array.isArray(answer) && typeof answer[0] === 'string') return answer[0];
  return null;
}

/** A dialog answer as a list of paths (a single text becomes a list of one). */
export function pathList(answer: unknown): string[] {
  if (typeof answer === 'string') return answer ? [answer] : [];
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === 'string');
  return [];
}

/** Today's date in UTC as YYYY-MM-DD, for default file names. */
export function utcDate(now: Date = new Date()): string {
  return now.toISOString().slice(0, 10);
}
