// The accounts that signed in on this device, as the sign-in screen offers them.

export interface KnownAccount {
  user_id: string;
  username: string;
  email?: string | null;
  avatar_url?: string | null;
  last_seen?: string | null;
}

export const MAX_ACCOUNT_CHIPS = 3;

const seenAt = (a: KnownAccount) => {
  const t = a.last_seen ? Date.parse(a.last_seen) : NaN;
  return Number.isNaN(t) ? -Infinity : t;
};

/** The most recently seen accounts, newest first, at most three. */
export function accountChips(accounts: readonly KnownAccount[]): KnownAccount[] {
  return [...accounts].sort((a, b) => seenAt(b) - seenAt(a)).slice(0, MAX_ACCOUNT_CHIPS);
}

/** A chip can send a code only for an account whose address this device remembers. */
export const chipEmail = (a: KnownAccount) => (a.email ?? '').trim();
