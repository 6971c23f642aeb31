// How the terminal pane acknowledges the output it has drawn: the bytes are counted once
// the emulator has written them and reported at the next animation frame, or at once when
// 65,536 have gathered, so the program never runs more than about a megabyte ahead and the
// acknowledgements stay cheap (at most one a frame in a flood).
export const ACK_AT_ONCE = 65536;

export class OutputAcks {
  #count = 0;
  #scheduled = false;
  readonly #send: (bytes: number) => void;
  readonly #nextFrame: (run: () => void) => void;

  /** `send` reports a count; `nextFrame` runs its callback at the next animation frame. */
  constructor(send: (bytes: number) => void, nextFrame: (run: () => void) => void) {
    this.#send = send;
    this.#nextFrame = nextFrame;
  }

  /** The emulator has written `bytes` more. */
  written(bytes: number): void {
    this.#count += bytes;
    if (this.#count >= ACK_AT_ONCE) {
      this.flush();
      return;
    }
    if (this.#scheduled || this.#count === 0) return;
    this.#scheduled = true;
    this.#nextFrame(() => {
      this.#scheduled = false;
      this.flush();
    });
  }

  /** Reports what has gathered, if anything. */
  flush(): void {
    if (this.#count === 0) return;
    const bytes = this.#count;
    this.#count = 0;
    this.#send(bytes);
  }
}
