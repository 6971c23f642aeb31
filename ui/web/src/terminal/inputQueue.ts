// What the user types into the terminal pane, sent to the shell in the order typed: one
// write in flight at a time, everything typed meanwhile gathered into the next one. Two writes
// sent at once could reach the shell in either order (each is its own request), and keys typed
// before the shell has opened would otherwise be lost; they wait for it here.
export class InputQueue {
  #pending: Uint8Array[] = [];
  #writing = false;
  #open = false;
  readonly #write: (bytes: Uint8Array) => Promise<unknown>;
  readonly #failed: (error: unknown) => void;

  /** `write` sends bytes to the shell and settles once they are taken; `failed` hears a failed write. */
  constructor(write: (bytes: Uint8Array) => Promise<unknown>, failed: (error: unknown) => void) {
    this.#write = write;
    this.#failed = failed;
  }

  /** Bytes typed, sent after everything typed before them. */
  push(bytes: Uint8Array): void {
    if (bytes.length === 0) return;
    this.#pending.push(bytes);
    this.#pump();
  }

  /** The shell is open: what waited goes now. */
  opened(): void {
    this.#open = true;
    this.#pump();
  }

  /** The shell is gone: nothing more is sent, and what waited is dropped. */
  closed(): void {
    this.#open = false;
    this.#pending = [];
  }

  #pump(): void {
    if (this.#writing || !this.#open || this.#pending.length === 0) return;
    const parts = this.#pending;
    this.#pending = [];
    const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const part of parts) {
      bytes.set(part, at);
      at += part.length;
    }
    this.#writing = true;
    this.#write(bytes)
      .catch(this.#failed)
      .finally(() => {
        this.#writing = false;
        this.#pump();
      });
  }
}
