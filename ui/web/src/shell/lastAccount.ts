// The last active account as the accounts index names it (`peek_last_account`), asked for by
// the page's first script (boot.ts), before the interface's script is read: a returning
// user's PIN page is then drawn from its answer alone (earlyPinPage.ts), and is the gate's
// first screen too, instead of a frame of the start-up line and a round trip from the gate's
// first effect. It asks through the raw transport, as the bridge's module is not read yet.
import { transport } from '../bridge/transport';
import type { CommandName } from '../generated/commands';

// Named as a command of the program's list, so that the build still checks the name.
const PEEK: CommandName = 'peek_last_account';
const peek = () => transport().invoke(PEEK, {}) as Promise<LastAccount | null>;

export interface LastAccount {
  user_id: string;
  username: string;
  is_unlocked: boolean;
}

let asked: Promise<LastAccount | null> | null = null;
let settled: { last: LastAccount | null } | null = null;

/** Asks the index now; the gate's first check takes this answer instead of asking again. */
export function askLastAccountEarly(): void {
  const question = peek();
  asked = question;
  settled = null;
  question.then(
    (last) => {
      performance.mark('venlox:last-account');
      if (asked === question) settled = { last };
    },
    () => {},
  );
}

/**
 * Settles once the early question has its answer (or has failed), or once `limit` settles if
 * that comes first: the first script waits for it, so that a returning user's first screen is
 * the PIN page, while a program slow to answer holds the page back no longer than the limit.
 */
export function lastAccountSettled(limit: Promise<unknown>): Promise<void> {
  const question = asked;
  if (!question) return Promise.resolve();
  const done = () => {};
  return Promise.race([question.then(done, done), limit.then(done, done)]);
}

/** The early answer if it has come (undefined if none was asked or it is still on its way). */
export function settledLastAccount(): LastAccount | null | undefined {
  return settled?.last;
}

/** The early question's answer the first time (once), a new question to the index after that. */
export function takeLastAccount(): Promise<LastAccount | null> {
  const question = asked ?? peek();
  asked = null;
  settled = null;
  return question;
}
