// A frame channel: binary messages from the native side, handed to one
// handler strictly in the order they were sent. Each message carries its
// sequence index; one that arrives early waits until its predecessors came.

export type FrameHandler = (bytes: Uint8Array) => void;

export const CHANNEL_PREFIX = '__CHANNEL__:';

export class FrameChannel {
  readonly id: number;
  onmessage: FrameHandler;
  private next = 0;
  private held = new Map<number, Uint8Array>();
  private closed = false;
  private readonly onClose: (id: number) => void;

  constructor(id: number, handler: FrameHandler, onClose: (id: number) => void = () => {}) {
    this.id = id;
    this.onmessage = handler;
    this.onClose = onClose;
  }

  /** Accepts message number `index`; delivers it and every held successor. */
  push(index: number, bytes: Uint8Array): void {
    if (this.closed || index < this.next || this.held.has(index)) return;
    this.held.set(index, bytes);
    for (let m = this.held.get(this.next); m !== undefined; m = this.held.get(this.next)) {
      this.held.delete(this.next);
      this.next += 1;
      try {
        this.onmessage(m);
      } catch (e) {
        // One bad frame must not stop the stream of the following ones.
        console.error('[vornik] обработчик кадров:', e);
      }
    }
  }

  /** Number of messages waiting for an earlier one. */
  get heldCount(): number {
    return this.held.size;
  }

  get isClosed(): boolean {
    return this.closed;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.held.clear();
    this.onClose(this.id);
  }

  /** The form in which a channel travels as a command argument. */
  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }
}
