// The last active account as the accounts index names it (`peek_last_account`), asked for as
// soon as the page's script runs, before translations and the first render: when the answer
// is in by then, a returning user's PIN page is the gate's first screen, drawn in the first
// frame, instead of a frame of the start-up line and a round trip from the gate's first effect.
import { invoke } from '../bridge/bridge';

export interface LastAccount {
  user_id: string;
  username: string;
  is_unlocked: boolean;
}

let asked: Promise<LastAccount | null> | null = null;
let settled: { last: LastAccount | null } | null = null;

/** Asks the index now; the gate's first check takes this answer instead of asking again. */
export function askLastAccountEarly(): void {
  const question = invoke<LastAccount | null>('peek_last_account');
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
 * that comes first: the first render waits for it, so that a returning user's first screen is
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
  const question = asked ?? invoke<LastAccount | null>('peek_last_account');
  asked = null;
  settled = null;
  return question;
}
