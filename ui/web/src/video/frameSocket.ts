// The loopback frame socket: its address is asked of the program (again after 500 ms while
// there is none), it reconnects 1 s after it closes, and every binary message that parses as
// a frame goes to the listeners of its track key and into the track's stats.
import { parseFrame, type VideoFrame } from './frameParser';
import { TrackStatsBook, type StatsListener, type Timers } from './trackStats';

export type FrameListener = (frame: VideoFrame) => void;

/** The part of a WebSocket the frame socket uses. */
export type SocketLike = Pick<WebSocket, 'binaryType' | 'onmessage' | 'onerror' | 'onclose' | 'close'>;

export interface FrameSocketDeps extends Timers {
  /** The socket's address, or null while the program has none yet. */
  address(): Promise<string | null>;
  connect(url: string): SocketLike;
  log(...args: unknown[]): void;
}

export const ADDRESS_RETRY_MS = 500;
export const RECONNECT_MS = 1000;

export class FrameSocket {
  readonly stats: TrackStatsBook;
  #listeners = new Map<string, Set<FrameListener>>();
  #socket: SocketLike | null = null;
  #timer: unknown = null;
  /** Moves on every open and close, so late answers and events of an old socket are ignored. */
  #generation = 0;
  #running = false;

  constructor(private readonly deps: FrameSocketDeps) {
    this.stats = new TrackStatsBook(deps, deps.log);
  }

  open(): void {
    if (this.#running) return;
    this.#running = true;
    this.#generation += 1;
    void this.#connect(this.#generation);
  }

  /** Closes the socket, cancels a pending retry and forgets every track's stats. */
  close(): void {
    this.#running = false;
    this.#generation += 1;
    this.#cancelTimer();
    const socket = this.#socket;
    this.#socket = null;
    if (socket) {
      socket.onmessage = socket.onerror = socket.onclose = null;
      socket.close();
    }
    this.stats.clear();
  }

  subscribeFrames(trackKey: string, listener: FrameListener): () => void {
    let set = this.#listeners.get(trackKey);
    if (!set) this.#listeners.set(trackKey, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.#listeners.get(trackKey) === set) this.#listeners.delete(trackKey);
    };
  }

  subscribeStats(trackKey: string, listener: StatsListener): () => void {
    return this.stats.subscribe(trackKey, listener);
  }

  /** Forgets the stats of a track that ended; its frame listeners stay. */
  forget(trackKey: string): void {
    this.stats.forget(trackKey);
  }

  /** Takes one socket message: frames are routed, anything else is dropped. */
  receive(data: unknown): void {
    if (!(data instanceof ArrayBuffer)) return;
    const frame = parseFrame(data);
    if (!frame) return;
    this.stats.frame(frame.trackKey, frame.width, frame.height, data.byteLength);
    for (const l of [...(this.#listeners.get(frame.trackKey) ?? [])]) {
      try {
        l(frame);
      } catch (e) {
        this.deps.log('[video] a frame listener failed:', e);
      }
    }
  }

  #cancelTimer() {
    if (this.#timer !== null) this.deps.clearTimer(this.#timer);
    this.#timer = null;
  }

  #later(generation: number, ms: number) {
    if (this.#timer !== null) return;
    this.#timer = this.deps.setTimer(() => {
      this.#timer = null;
      if (generation === this.#generation) void this.#connect(generation);
    }, ms);
  }

  async #connect(generation: number): Promise<void> {
    let url: string | null = null;
    try {
      url = await this.deps.address();
    } catch (e) {
      this.deps.log('[video] screenshare_ws_url failed:', e);
    }
    if (generation !== this.#generation) return;
    if (!url) return this.#later(generation, ADDRESS_RETRY_MS);
    let socket: SocketLike;
    try {
      socket = this.deps.connect(url);
    } catch (e) {
      this.deps.log('[video] the frame socket could not open:', e);
      return this.#later(generation, RECONNECT_MS);
    }
    socket.binaryType = 'arraybuffer';
    this.#socket = socket;
    socket.onmessage = (e) => {
      if (this.#socket === socket) this.receive(e.data);
    };
    socket.onerror = () => {
      if (this.#socket === socket) socket.close();
    };
    socket.onclose = () => {
      if (this.#socket !== socket) return;
      this.#socket = null;
      if (this.#running && generation === this.#generation) this.#later(generation, RECONNECT_MS);
    };
  }
}
