// The remembered detached windows (file managers and container logs): kept by
// the main window, saved through aux_layout_set only while restoreAuxOnStart
// is on and after the saved set was loaded, so a start-up never overwrites
// the set it has not read yet.

import { auxRecordKey, type AuxRecord } from './labels';

export const AUX_SAVE_DELAY_MS = 400;

export interface AuxLayoutEnv {
  save(layout: { windows: AuxRecord[] }): Promise<unknown>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export class AuxLayout {
  private readonly env: AuxLayoutEnv;
  private readonly records = new Map<string, AuxRecord>();
  private readonly keyOfLabel = new Map<string, string>();
  private readonly reopened = new Set<string>();
  private enabled = false;
  private loaded = false;
  private timer: unknown = null;

  constructor(env: AuxLayoutEnv) {
    this.env = env;
  }

  /** The set read at start-up through aux_layout_get. */
  load(layout: unknown): void {
    const list = (layout as { windows?: unknown } | null)?.windows;
    if (Array.isArray(list)) {
      for (const r of list) {
        if (r && typeof r === 'object' && (r.kind === 'sftp' || r.kind === 'dockerLogs') && typeof r.serverId === 'string') {
          this.records.set(auxRecordKey(r), r as AuxRecord);
        }
      }
    }
    this.loaded = true;
  }

  /** Follows the setting restoreAuxOnStart; switching it on saves at once. */
  setEnabled(on: boolean): void {
    const was = this.enabled;
    this.enabled = on;
    if (on && !was && this.loaded) this.saveNow();
    if (!on) this.cancel();
  }

  get isEnabled(): boolean {
    return this.enabled;
  }

  /** A remembered window opened (or moved, or reported its geometry). */
  put(label: string, record: AuxRecord): void {
    const key = auxRecordKey(record);
    this.keyOfLabel.set(label, key);
    this.records.set(key, record);
    this.changed();
  }

  /** New geometry of an open remembered window. */
  geometry(label: string, g: { x: number; y: number; w: number; h: number }): void {
    const key = this.keyOfLabel.get(label);
    const r = key && this.records.get(key);
    if (!r) return;
    this.records.set(key, { ...r, x: g.x, y: g.y, w: g.w, h: g.h });
    this.changed();
  }

  /** The window was destroyed: it is no longer remembered. */
  destroyed(label: string): void {
    const key = this.keyOfLabel.get(label);
    if (!key) return;
    this.keyOfLabel.delete(label);
    if (this.records.delete(key)) this.changed();
  }

  /** Remembered windows of a server that have not been reopened in this run; each is marked reopened. */
  takeForServer(serverId: string): AuxRecord[] {
    const out: AuxRecord[] = [];
    for (const [key, r] of this.records) {
      if (r.serverId === serverId && !this.reopened.has(key)) {
        this.reopened.add(key);
        out.push(r);
      }
    }
    return out;
  }

  /** A reopening failed: it is tried again with the server's next session. */
  reopenFailed(record: AuxRecord): void {
    this.reopened.delete(auxRecordKey(record));
  }

  list(): AuxRecord[] {
    return [...this.records.values()];
  }

  private changed(): void {
    if (!this.enabled || !this.loaded) return;
    this.cancel();
    this.timer = this.env.setTimer(() => {
      this.timer = null;
      this.saveNow();
    }, AUX_SAVE_DELAY_MS);
  }

  private cancel(): void {
    if (this.timer !== null) this.env.clearTimer(this.timer);
    this.timer = null;
  }

  private saveNow(): void {
    this.cancel();
    this.env.save({ windows: this.list() }).catch((e) => console.warn('[vornik] aux_layout_set:', e));
  }
}
