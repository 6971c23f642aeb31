// Who is typing where: realtime typing events land here (keys "channel:<id>" and "dm:<id>");
// an entry lasts 6,000 ms after its last event or until a stop event.
import { makeAutoObservable } from 'mobx';

export const TYPING_TTL_MS = 6_000;

export class TypingStore {
  entries = new Map<string, Map<string, { name: string; until: number }>>();

  constructor(private readonly now: () => number = () => Date.now()) {
    makeAutoObservable(this);
  }

  /** One typing event; the viewer's own events are ignored. */
  typing(key: string, userId: string, name: string, isTyping: boolean, viewerId: string | null) {
    if (userId === viewerId) return;
    const room = new Map(this.entries.get(key) ?? []);
    if (isTyping) room.set(userId, { name, until: this.now() + TYPING_TTL_MS });
    else room.delete(userId);
    this.entries.set(key, room);
  }

  /** Names typing in a conversation now. */
  names(key: string): string[] {
    const at = this.now();
    return [...(this.entries.get(key)?.values() ?? [])].filter((e) => e.until > at).map((e) => e.name);
  }
}

export const typingStore = new TypingStore();
