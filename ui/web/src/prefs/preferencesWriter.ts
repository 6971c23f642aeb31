// The spaced writer of preferences: every save merges into the user's remembered object,
// and the merged object is written 500 ms after it became pending, so changes made close
// together (an accent, then a background) travel in one write, and writes are at least
// 500 ms apart. A pending save of another user is dropped ("superseded").
//
// A read of the program's object can answer from before a save landed: a save still waiting
// or under way is laid over what it answers, and a read during which a write landed is asked
// again. Otherwise the older object would show (and the next save would write it back), and
// the user's change would be lost.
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

/** A change not yet written, or whose write has not answered. */
interface Unsaved {
  userId: string;
  seq: number;
  change: Record<string, unknown>;
}

/** How often a read is asked again because a write landed while it was under way. */
const READ_RETRIES = 3;

export class PreferencesWriter {
  #raw = new Map<string, Raw>();
  #deleted = new Map<string, Set<string>>();
  #pending: { userId: string; payload: Raw; waiters: Waiter[]; firstSeq: number; lastSeq: number } | null = null;
  #timer: unknown = null;
  #unsaved: Unsaved[] = [];
  #seq = 0;
  #writesLanded = new Map<string, number>();

  constructor(private readonly deps: WriterDeps) {}

  /**
   * The raw object read from the program becomes the base of later saves, with every change
   * of this user not yet written laid over it.
   */
  remember(userId: string, raw: Raw): void {
    let base = raw;
    const deleted = this.#deleted.get(userId) ?? new Set<string>();
    for (const unsaved of this.#unsaved) {
      if (unsaved.userId === userId) base = mergePreferences(base, deleted, unsaved.change).merged;
    }
    this.#raw.set(userId, base);
  }

  /** Reads the program's object through `fetch` and remembers it; answers the remembered object. */
  async read(userId: string, fetch: () => Promise<Raw>): Promise<Raw> {
    for (let attempt = 0; ; attempt++) {
      const landedBefore = this.#writesLanded.get(userId) ?? 0;
      const raw = await fetch();
      // The answer may have been made before that write: ask again.
      if ((this.#writesLanded.get(userId) ?? 0) !== landedBefore && attempt < READ_RETRIES) continue;
      this.remember(userId, raw);
      return this.remembered(userId);
    }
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
      const dropped = this.#pending;
      for (const w of dropped.waiters) w.reject(new Error('superseded'));
      this.#forget(dropped.userId, dropped.firstSeq, dropped.lastSeq);
      this.#pending = null;
    }
    const seq = ++this.#seq;
    this.#unsaved.push({ userId, seq, change: { ...change } });
    const done = new Promise<void>((resolve, reject) => {
      const waiters = this.#pending?.waiters ?? [];
      waiters.push({ resolve, reject });
      this.#pending = { userId, payload, waiters, firstSeq: this.#pending?.firstSeq ?? seq, lastSeq: seq };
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
      this.#writesLanded.set(job.userId, (this.#writesLanded.get(job.userId) ?? 0) + 1);
      this.#forget(job.userId, job.firstSeq, job.lastSeq);
      for (const w of job.waiters) w.resolve();
    } catch (e) {
      // The program keeps what it had; a read from now on shows that.
      this.#forget(job.userId, job.firstSeq, job.lastSeq);
      console.error('[prefs] save_preferences failed', e);
      for (const w of job.waiters) w.reject(e);
    }
  }

  #forget(userId: string, firstSeq: number, lastSeq: number): void {
    this.#unsaved = this.#unsaved.filter((u) => u.userId !== userId || u.seq < firstSeq || u.seq > lastSeq);
  }
}
