// Message ids fetched ahead of sending, so a send can name its outbox id at once. Up to three
// requests are outstanding or ready at any time; taking an id starts a refill. The pool is
// shared by every conversation of the signed-in user.
export const POOL_SIZE = 3;

export class MessageIdPool {
  private ready: string[] = [];
  private inFlight = 0;

  constructor(
    private readonly fetchId: () => Promise<string>,
    private readonly size = POOL_SIZE,
  ) {}

  /** Starts requests until ready plus outstanding reaches the pool's size. */
  topUp(): void {
    while (this.ready.length + this.inFlight < this.size) {
      this.inFlight += 1;
      this.fetchId()
        .then((id) => {
          if (typeof id === 'string' && id) this.ready.push(id);
        })
        .catch((e) => console.warn('[ids] new_message_id failed:', e))
        .finally(() => {
          this.inFlight -= 1;
        });
    }
  }

  /** A ready id, or null when none has arrived yet; either way a refill starts. */
  take(): string | null {
    const id = this.ready.shift() ?? null;
    this.topUp();
    return id;
  }

  /** Forgets ready ids (another user signs in); requests already out still land. */
  clear(): void {
    this.ready = [];
  }

  get readyCount(): number {
    return this.ready.length;
  }

  get outstanding(): number {
    return this.inFlight;
  }
}
