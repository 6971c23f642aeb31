// What the enrollment screens share: the verification-code alphabet and how a typed code is
// filtered, the countdown text, and the short form of a device id.

export const CODE_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
export const CODE_LENGTH = 8;

/** Upper-cased, characters outside the alphabet dropped, cut at 8. */
export function filterCode(typed: string): string {
  let out = '';
  for (const c of typed.toUpperCase()) {
    if (CODE_ALPHABET.includes(c)) out += c;
    if (out.length === CODE_LENGTH) break;
  }
  return out;
}

/** Whole seconds left until the expiry text, never below 0; 0 when the text does not read. */
export function secondsLeft(expiresAt: string, now = Date.now()): number {
  const at = Date.parse(expiresAt);
  if (Number.isNaN(at)) return 0;
  return Math.max(0, Math.floor((at - now) / 1000));
}

/** m:ss */
export function countdownText(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

/** The first 6 characters, "…" and the last 4 of a device id. */
export function shortDeviceId(id: string): string {
  return id.length <= 10 ? id : `${id.slice(0, 6)}…${id.slice(-4)}`;
}

/** An error that asks the user to sign in again rather than to retry. */
export const asksToSignInAgain = (message: string) => /session|sign in/i.test(message);
