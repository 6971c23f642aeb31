// Who is typing where: by room key ("channel:<id>" or "dm:<id>") the users typing, each
// forgotten 6 s after it was last set unless set again.
import { makeAutoObservable } from 'mobx';

export const TYPING_EXPIRY_MS = 6_000;

type Timers = {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
};

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class TypingStore {
  byRoom = new Map<string, Map<string, { username: string }>>();
  readonly #expiry = new Map<string, unknown>();

  constructor(private readonly timers: Timers = realTimers) {
    makeAutoObservable<TypingStore, 'timers'>(this, { timers: false });
  }

  setTyping(roomKey: string, userId: string, username: string) {
    const users = new Map(this.byRoom.get(roomKey) ?? []);
    users.set(userId, { username });
    this.byRoom.set(roomKey, users);
    const key = `${roomKey}\u0000${userId}`;
    this.timers.clear(this.#expiry.get(key));
    this.#expiry.set(key, this.timers.set(() => this.stopTyping(roomKey, userId), TYPING_EXPIRY_MS));
  }

  stopTyping(roomKey: string, userId: string) {
    const key = `${roomKey}\u0000${userId}`;
    this.timers.clear(this.#expiry.get(key));
    this.#expiry.delete(key);
    const users = this.byRoom.get(roomKey);
    if (!users?.has(userId)) return;
    const rest = new Map(users);
    rest.delete(userId);
    if (rest.size === 0) this.byRoom.delete(roomKey);
    else this.byRoom.set(roomKey, rest);
  }

  typingIn(roomKey: string): string[] {
    return [...(this.byRoom.get(roomKey)?.values() ?? [])].map((u) => u.username);
  }
}

export const typingStore = new TypingStore();
