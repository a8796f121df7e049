// Builds the page's bridge once and exposes it as window.api.

import { createApi, type Api } from './api';
import { Bridge } from './bridge';
import { selectTransport, type PageGlobal } from './select';

declare global {
  interface Window {
    api: Api;
  }
}

export function installApi(win: Window = window): Api {
  if (win.api) return win.api;
  const transport = selectTransport(
    win as unknown as PageGlobal,
    (url) => win.fetch(url),
    (url) => new (win as unknown as { WebSocket: typeof WebSocket }).WebSocket(url) as never,
  );
  const api = createApi(new Bridge(transport));
  win.api = api;
  return api;
}

export { errorText } from './errors';
export type { Api } from './api';
