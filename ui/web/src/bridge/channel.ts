// Per-call channels: the program streams {index, message} records (or {index, bytes_b64}
// for raw bytes, handed on as a Uint8Array) and finally {index, end}; messages reach
// onmessage strictly in index order.
import { transport } from './transport';

interface ChannelRecord {
  index: number;
  message?: unknown;
  bytes_b64?: string;
  end?: boolean;
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

let substituteCount = 0;

export class Channel<T = unknown> {
  readonly id: number | string;
  onmessage: (message: T) => void = () => {};
  #next = 0;
  #pending = new Map<number, ChannelRecord>();
  #endIndex: number | null = null;

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
    const t = transport();
    if (t.native || typeof window.__VENLOX_TRANSPORT__ !== 'undefined') {
      this.id = t.registerCallback((payload) => this.receive(payload as ChannelRecord));
    } else {
      substituteCount += 1;
      this.id = `bridge-channel-${substituteCount}-${Date.now()}`;
    }
  }

  /** Takes one record from the program, in any order. */
  receive(record: ChannelRecord): void {
    if (record.end) this.#endIndex = record.index;
    else this.#pending.set(record.index, record);
    while (this.#pending.has(this.#next)) {
      const item = this.#pending.get(this.#next)!;
      this.#pending.delete(this.#next);
      this.#next += 1;
      try {
        const message = typeof item.bytes_b64 === 'string' ? decodeBase64(item.bytes_b64) : item.message;
        this.onmessage(message as T);
      } catch (e) {
        // A failing handler must not stop delivery; report it separately.
        setTimeout(() => {
          throw e;
        });
      }
    }
    if (this.#endIndex !== null && this.#next >= this.#endIndex) this.close();
  }

  /** Lets go of the callback the program sends on; whatever it sends later is dropped. */
  close(): void {
    if (typeof this.id === 'number') transport().unregisterCallback(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
