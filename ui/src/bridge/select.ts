// Picks the transport for this page: the GTK host announces itself through
// its script message handler; any other page talks to the dev host.

import { DevhostTransport, type PageLocation, type SocketFactory } from './devhost';
import { GtkTransport, type FetchLike, type GtkGlobal } from './gtk';
import type { Transport } from './transport';

export interface PageGlobal extends GtkGlobal {
  location: PageLocation;
  document?: { querySelector(selector: string): { getAttribute(name: string): string | null } | null };
}

/** The token the dev host wrote into the page (`<meta name="vornik-token">`), if any. */
export function devhostPageToken(g: PageGlobal): string | null {
  return g.document?.querySelector('meta[name="vornik-token"]')?.getAttribute('content') ?? null;
}

export function isGtkHost(g: GtkGlobal): boolean {
  return !!g.webkit?.messageHandlers?.vornik;
}

export function selectTransport(g: PageGlobal, fetchFn: FetchLike, socket: SocketFactory): Transport {
  return isGtkHost(g) ? new GtkTransport(g, fetchFn) : new DevhostTransport(g.location, socket, devhostPageToken(g));
}
