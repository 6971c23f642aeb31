// The spaced writer of preferences: every save merges into the user's remembered object,
// and the merged object is written 500 ms after it became pending, so changes made close
// together (an accent, then a background) travel in one write, and writes are at least
// 500 ms apart. A pending save of another user is dropped ("superseded").
import { mergePreferences, type Raw } from './preferences';

export const SAVE_SPACING_MS = 500;

export interface WriterDeps {
  write(userId: string, json: string): Promise<unknown>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

interface Waiter {
  resolve(): void;
  reject(e: unknown): void;
}

export class PreferencesWriter {
  #raw = new Map<string, Raw>();
  #deleted = new Map<string, Set<string>>();
  #pending: { userId: string; payload: Raw; waiters: Waiter[] } | null = null;
  #timer: unknown = null;

  constructor(private readonly deps: WriterDeps) {}

  /** The raw object read from the program becomes the base of later saves. */
  remember(userId: string, raw: Raw): void {
    this.#raw.set(userId, raw);
  }

  remembered(userId: string): Raw {
    return this.#raw.get(userId) ?? {};
  }

  save(userId: string, change: Record<string, unknown>): Promise<void> {
    const { merged, deleted, payload } = mergePreferences(
      this.#raw.get(userId) ?? {},
      this.#deleted.get(userId) ?? new Set(),
      change,
    );
    this.#raw.set(userId, merged);
    this.#deleted.set(userId, deleted);
    if (this.#pending && this.#pending.userId !== userId) {
      for (const w of this.#pending.waiters) w.reject(new Error('superseded'));
      this.#pending = null;
    }
    const done = new Promise<void>((resolve, reject) => {
      const waiters = this.#pending?.waiters ?? [];
      waiters.push({ resolve, reject });
      this.#pending = { userId, payload, waiters };
    });
    this.#schedule();
    return done;
  }

  /** Writes a pending save now: the page is going away and its timer would never fire. */
  flush(): void {
    if (this.#timer === null) return;
    this.deps.clearTimer(this.#timer);
    this.#timer = null;
    void this.#flush();
  }

  #schedule(): void {
    if (this.#timer !== null) return;
    this.#timer = this.deps.setTimer(() => {
      this.#timer = null;
      void this.#flush();
    }, SAVE_SPACING_MS);
  }

  async #flush(): Promise<void> {
    const job = this.#pending;
    this.#pending = null;
    if (!job) return;
    try {
      await this.deps.write(job.userId, JSON.stringify(job.payload));
      for (const w of job.waiters) w.resolve();
    } catch (e) {
      console.error('[prefs] save_preferences failed', e);
      for (const w of job.waiters) w.reject(e);
    }
  }
}
