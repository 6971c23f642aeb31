// The video wants: how large each track is shown. Every tile of a track reports its size in
// device pixels and its rate, or nothing while it is not seen; per track the largest width,
// height and rate are sent to the program, collected for 50 ms and only when they changed, so
// hidden tracks cost nothing and large ones arrive shrunk.
import { invoke } from '../bridge/bridge';

export interface Wants {
  width: number;
  height: number;
  fps: number;
}

export interface TileWants {
  /** This tile's current wants, or null while it is not seen. */
  report(wants: Wants | null): void;
  /** The tile is gone; its report no longer counts. */
  unregister(): void;
}

export interface WantsDeps {
  send(trackKey: string, wants: Wants | null): Promise<unknown>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  log(...args: unknown[]): void;
}

export const WANTS_COLLECT_MS = 50;

/** The wants' text form, by which a change is told from a repeat. */
export const wantsText = (w: Wants | null) => (w ? `${w.width}x${w.height}@${w.fps}` : 'hidden');

/** The largest width, height and rate of the reports; null when none shows the track. */
export function combineWants(reports: Iterable<Wants | null>): Wants | null {
  let out: Wants | null = null;
  for (const r of reports) {
    if (!r) continue;
    out = out ? { width: Math.max(out.width, r.width), height: Math.max(out.height, r.height), fps: Math.max(out.fps, r.fps) } : { ...r };
  }
  return out;
}

export class WantsCollector {
  #tiles = new Map<string, Map<number, Wants | null>>();
  #sent = new Map<string, string>();
  #dirty = new Set<string>();
  #timer: unknown = null;
  #nextTile = 1;

  constructor(private readonly deps: WantsDeps) {}

  register(trackKey: string): TileWants {
    const id = this.#nextTile++;
    let tiles = this.#tiles.get(trackKey);
    if (!tiles) this.#tiles.set(trackKey, (tiles = new Map()));
    tiles.set(id, null);
    let live = true;
    return {
      report: (wants) => {
        if (!live) return;
        tiles.set(id, wants);
        this.#changed(trackKey);
      },
      unregister: () => {
        if (!live) return;
        live = false;
        tiles.delete(id);
        if (tiles.size === 0 && this.#tiles.get(trackKey) === tiles) this.#tiles.delete(trackKey);
        this.#changed(trackKey);
      },
    };
  }

  /** Forgets everything, pending sends included (sign-out). */
  reset(): void {
    if (this.#timer !== null) this.deps.clearTimer(this.#timer);
    this.#timer = null;
    this.#tiles.clear();
    this.#sent.clear();
    this.#dirty.clear();
  }

  #changed(trackKey: string) {
    this.#dirty.add(trackKey);
    if (this.#timer === null) this.#timer = this.deps.setTimer(() => this.#flush(), WANTS_COLLECT_MS);
  }

  #flush() {
    this.#timer = null;
    const keys = [...this.#dirty];
    this.#dirty.clear();
    for (const trackKey of keys) {
      const wants = combineWants(this.#tiles.get(trackKey)?.values() ?? []);
      const text = wantsText(wants);
      if (this.#sent.get(trackKey) === text) continue;
      this.#sent.set(trackKey, text);
      this.deps.send(trackKey, wants).catch((e) => {
        this.deps.log(`[video] set_video_wants ${trackKey} failed:`, e);
        // Not known to have arrived: the next report sends it again.
        if (this.#sent.get(trackKey) === text) this.#sent.delete(trackKey);
      });
    }
  }
}

/** The interface's one collector. */
export const videoWants = new WantsCollector({
  send: (trackKey, wants) => invoke('set_video_wants', { trackKey, wants }),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  log: (...args) => console.warn(...args),
});
