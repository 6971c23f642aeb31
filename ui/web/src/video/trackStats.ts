// Per-track rate and size of the frames that arrive: the arrivals of the last second give the
// frame rate; listeners hear of a change in rate or size at most twice a second.

export interface TrackStats {
  fps: number;
  dimensions: { width: number; height: number } | null;
  lastFrameBytes: number;
}

export type StatsListener = (stats: TrackStats) => void;

export interface Timers {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export const RATE_WINDOW_MS = 1000;
export const STATS_SPACING_MS = 500;

/** (arrivals − 1) × 1000 / (newest − oldest), rounded; 0 with fewer than two arrivals. */
export function frameRate(arrivals: readonly number[]): number {
  if (arrivals.length < 2) return 0;
  const span = arrivals[arrivals.length - 1] - arrivals[0];
  return span > 0 ? Math.round(((arrivals.length - 1) * 1000) / span) : 0;
}

interface TrackRecord {
  arrivals: number[];
  stats: TrackStats;
  /** What the listeners last heard, as "fps WxH". */
  told: string | null;
  toldAt: number | null;
  timer: unknown;
  listeners: Set<StatsListener>;
}

/** A track's record before its first frame, apart from its listeners. */
const nothingYet = (): Omit<TrackRecord, 'listeners'> => ({ arrivals: [], stats: { fps: 0, dimensions: null, lastFrameBytes: 0 }, told: null, toldAt: null, timer: null });

const changeText = (s: TrackStats) => `${s.fps} ${s.dimensions ? `${s.dimensions.width}x${s.dimensions.height}` : '-'}`;

export class TrackStatsBook {
  #tracks = new Map<string, TrackRecord>();

  constructor(
    private readonly timers: Timers,
    private readonly log: (...args: unknown[]) => void = console.warn,
  ) {}

  #record(trackKey: string): TrackRecord {
    let r = this.#tracks.get(trackKey);
    if (!r) {
      r = { ...nothingYet(), listeners: new Set() };
      this.#tracks.set(trackKey, r);
    }
    return r;
  }

  /** One frame of `trackKey` arrived. */
  frame(trackKey: string, width: number, height: number, bytes: number): void {
    const r = this.#record(trackKey);
    const now = this.timers.now();
    r.arrivals.push(now);
    while (r.arrivals.length > 0 && r.arrivals[0] < now - RATE_WINDOW_MS) r.arrivals.shift();
    r.stats = { fps: frameRate(r.arrivals), dimensions: { width, height }, lastFrameBytes: bytes };
    this.#maybeTell(r);
  }

  /** Listens to a track's stats; the listener hears the current ones at once. */
  subscribe(trackKey: string, listener: StatsListener): () => void {
    const r = this.#record(trackKey);
    r.listeners.add(listener);
    this.#call(listener, r.stats);
    return () => {
      r.listeners.delete(listener);
    };
  }

  stats(trackKey: string): TrackStats | null {
    return this.#tracks.get(trackKey)?.stats ?? null;
  }

  /**
   * Forgets a track that ended, with any change it still had to tell. Listeners keep its record
   * and start again from nothing; a track nobody listens to leaves no record.
   */
  forget(trackKey: string): void {
    const r = this.#tracks.get(trackKey);
    if (!r) return;
    if (r.timer !== null) this.timers.clearTimer(r.timer);
    if (r.listeners.size === 0) {
      this.#tracks.delete(trackKey);
      return;
    }
    Object.assign(r, nothingYet());
  }

  /** Forgets every track, as `forget` does one. */
  clear(): void {
    for (const key of [...this.#tracks.keys()]) this.forget(key);
  }

  #maybeTell(r: TrackRecord): void {
    if (r.timer !== null || changeText(r.stats) === r.told) return;
    const now = this.timers.now();
    const wait = r.toldAt === null ? 0 : r.toldAt + STATS_SPACING_MS - now;
    if (wait <= 0) return this.#tell(r);
    // A change inside the spacing is told when the spacing ends, with the values then.
    r.timer = this.timers.setTimer(() => {
      r.timer = null;
      if (changeText(r.stats) !== r.told) this.#tell(r);
    }, wait);
  }

  #tell(r: TrackRecord): void {
    r.told = changeText(r.stats);
    r.toldAt = this.timers.now();
    for (const l of [...r.listeners]) this.#call(l, r.stats);
  }

  #call(listener: StatsListener, stats: TrackStats) {
    try {
      listener(stats);
    } catch (e) {
      this.log('[video] a stats listener failed:', e);
    }
  }
}
