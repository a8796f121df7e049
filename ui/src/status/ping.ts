// The SSH response time shown in the status bar: asked at once, then 5 s
// after each answer or 15 s after a silent one; a hidden page puts the next
// try off 5 s at a time, and becoming visible asks at once.

export const PING_EVERY_MS = 5000;
export const PING_AFTER_SILENCE_MS = 15000;
export const HIDDEN_POSTPONE_MS = 5000;

export interface PingDeps {
  ping(): Promise<unknown>;
  hidden(): boolean;
  onVisibility(fn: () => void): () => void;
  timers: { set(fn: () => void, ms: number): unknown; clear(h: unknown): void };
  show(value: number | null): void;
}

/** Starts the cadence for one pane; the returned function stops it. */
export function startPing(d: PingDeps): () => void {
  let stopped = false;
  let timer: unknown = null;
  let inFlight = false;

  const schedule = (ms: number) => {
    if (stopped) return;
    if (timer !== null) d.timers.clear(timer);
    timer = d.timers.set(tick, ms);
  };

  function tick() {
    timer = null;
    if (stopped || inFlight) return;
    if (d.hidden()) {
      schedule(HIDDEN_POSTPONE_MS);
      return;
    }
    inFlight = true;
    d.ping().then(
      (v) => {
        inFlight = false;
        if (stopped) return;
        const ms = typeof v === 'number' && Number.isFinite(v) ? v : null;
        d.show(ms);
        schedule(ms === null ? PING_AFTER_SILENCE_MS : PING_EVERY_MS);
      },
      () => {
        inFlight = false;
        if (stopped) return;
        d.show(null);
        schedule(PING_AFTER_SILENCE_MS);
      },
    );
  }

  const offVisibility = d.onVisibility(() => {
    if (!d.hidden() && !inFlight) {
      if (timer !== null) d.timers.clear(timer);
      tick();
    }
  });
  tick();
  return () => {
    stopped = true;
    if (timer !== null) d.timers.clear(timer);
    offVisibility();
  };
}

export function pingColour(ms: number | null | undefined): string {
  if (ms === null || ms === undefined) return '#565f89';
  if (ms < 80) return '#9ece6a';
  if (ms < 200) return '#e0af68';
  return '#f7768e';
}

export const pingText = (ms: number | null) => (ms === null ? 'нет ответа' : `${ms} мс`);

export const PING_TOOLTIP = 'Отклик SSH: полный круг до сервера и обратно с запуском команды. Это не сетевой ping.';
