// Takes a conversation's pending commits in when the service says one was accepted. A burst of
// notices (a busy group's commits, the committer's own notice beside the service's) gives one
// take-in in flight per conversation and at most one after it, which reads everything the
// burst announced; whoever asked waits for the take-in that covers their notice.
import { invoke } from '../bridge/bridge';

export type TakeIn = (conversationId: string, userId: string) => Promise<unknown>;

interface Turn {
  again: boolean;
  done: Promise<void>;
}

export class CommitTakeIn {
  private readonly turns = new Map<string, Turn>();

  constructor(private readonly takeIn: TakeIn) {}

  request(conversationId: string, userId: string): Promise<void> {
    const key = `${userId}\n${conversationId}`;
    const running = this.turns.get(key);
    if (running) {
      running.again = true;
      return running.done;
    }
    const turn: Turn = { again: false, done: Promise.resolve() };
    this.turns.set(key, turn);
    turn.done = (async () => {
      try {
        do {
          turn.again = false;
          await this.takeIn(conversationId, userId).catch((e) => console.warn('[realtime] roster_changed: process_pending_commits failed:', e));
        } while (turn.again);
      } finally {
        this.turns.delete(key);
      }
    })();
    return turn.done;
  }
}

export const commitTakeIn = new CommitTakeIn((conversationId, userId) => invoke('process_pending_commits', { conversationId, userId }));
