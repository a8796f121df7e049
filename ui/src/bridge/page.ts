// Handlers that hold for the whole page: no browser context menu, and no
// promise rejection that vanishes without a trace.

import { errorText } from './errors';

interface Preventable {
  preventDefault(): void;
}

interface RejectionEvent extends Preventable {
  reason: unknown;
}

export interface PageTarget {
  addEventListener(type: string, listener: (ev: never) => void): void;
}

export const UNHANDLED_PREFIX = '[vornik] необработанный отказ промиса:';

export function installPageHandlers(target: PageTarget, log: (...args: unknown[]) => void = console.error): void {
  target.addEventListener('contextmenu', (ev: Preventable) => ev.preventDefault());
  target.addEventListener('unhandledrejection', (ev: RejectionEvent) => {
    log(UNHANDLED_PREFIX, errorText(ev.reason));
    ev.preventDefault();
  });
}
