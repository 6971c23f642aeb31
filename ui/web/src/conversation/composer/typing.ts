// Tells the others in a conversation that the user is typing: a non-blank text publishes
// "typing" at most once per 3 s and (re)arms a 3 s timer; the timer running out, a blank text,
// another conversation or closing the view publishes "stopped" once.
export const TYPING_INTERVAL_MS = 3000;

export interface TypingRoom {
  roomId: string;
  channelId: string | null;
  conversationId: string | null;
}

export type Publish = (room: TypingRoom, isTyping: boolean) => Promise<unknown>;

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// Two channels of one group share the group's room, so the channel tells them apart.
const sameRoom = (a: TypingRoom, b: TypingRoom) => a.roomId === b.roomId && a.channelId === b.channelId && a.conversationId === b.conversationId;

export class TypingPublisher {
  private room: TypingRoom | null = null;
  private lastStart = -Infinity;
  private timer: unknown = null;
  private typing = false;

  constructor(
    private readonly publish: Publish,
    private readonly clock: Clock = systemClock,
  ) {}

  private send(room: TypingRoom, isTyping: boolean) {
    this.publish(room, isTyping).catch((e) => console.warn('[typing] publish_typing failed:', e));
  }

  /** The composer's text changed in `room`. */
  changed(room: TypingRoom, text: string): void {
    if (this.room && !sameRoom(this.room, room)) this.stop();
    this.room = room;
    if (!text.trim()) {
      this.stop();
      return;
    }
    const now = this.clock.now();
    if (!this.typing || now - this.lastStart >= TYPING_INTERVAL_MS) {
      this.lastStart = now;
      this.typing = true;
      this.send(room, true);
    }
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.stop();
    }, TYPING_INTERVAL_MS);
  }

  /** Publishes "stopped" once if "typing" was the last thing said. */
  stop(): void {
    if (this.timer !== null) {
      this.clock.clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.typing && this.room) {
      this.typing = false;
      this.lastStart = -Infinity;
      this.send(this.room, false);
    }
  }
}

/** The room a conversation's typing goes to: the group for a channel, else the conversation. */
export function typingRoom(target: { kind: string; groupId?: string; channelId?: string; conversationId: string }): TypingRoom | null {
  if (target.kind === 'channel' && target.groupId && target.channelId) return { roomId: target.groupId, channelId: target.channelId, conversationId: null };
  if (target.kind === 'dm') return { roomId: target.conversationId, channelId: null, conversationId: target.conversationId };
  return null;
}
