// Auto-lock: the per-device, per-user choice of idle minutes, and the arming that hands it to
// the program and reports activity while the main layout is up. The program runs the timer
// and sends the "auto-lock" event when it fires.
import { invoke } from '../bridge/bridge';
import { readLocal, writeLocal } from './storage';

export const AUTO_LOCK_CHOICES: readonly (number | null)[] = [null, 1, 5, 15, 60];
const ACTIVITY_EVENTS = ['pointerdown', 'pointermove', 'keydown', 'wheel', 'focus'] as const;
export const ACTIVITY_REPORT_INTERVAL_MS = 15_000;

const storageKey = (userId: string | null) => `venlox-auto-lock:${userId ?? 'anon'}`;

/** The stored choice; anything that is not one of the offered minutes reads as off. */
export function readAutoLock(userId: string | null): number | null {
  const stored = readLocal(storageKey(userId));
  return AUTO_LOCK_CHOICES.find((minutes) => minutes !== null && String(minutes) === stored) ?? null;
}

const applyTimeout = (minutes: number | null) =>
  invoke('set_auto_lock_timeout', { minutes }).catch((e: unknown) => console.warn('[auto-lock] applying failed', e));

/** Stores a new choice and hands it to the program; a failure is only logged. */
export function chooseAutoLock(userId: string | null, minutes: number | null): Promise<unknown> {
  writeLocal(storageKey(userId), minutes === null ? 'off' : String(minutes));
  return applyTimeout(minutes);
}

/**
 * Arms auto-lock for a signed-in user: applies the stored choice and reports activity at most
 * once per interval. The returned function removes the listeners and disarms the timer.
 */
export function armAutoLock(userId: string, target: Window = window, now: () => number = Date.now): () => void {
  void applyTimeout(readAutoLock(userId));
  let lastReport = -Infinity;
  const onActivity = () => {
    const at = now();
    if (at - lastReport < ACTIVITY_REPORT_INTERVAL_MS) return;
    lastReport = at;
    invoke('report_user_activity').catch((e: unknown) => console.warn('[auto-lock] activity report failed', e));
  };
  const options = { capture: true, passive: true } as const;
  for (const name of ACTIVITY_EVENTS) target.addEventListener(name, onActivity, options);
  return () => {
    for (const name of ACTIVITY_EVENTS) target.removeEventListener(name, onActivity, options);
    void applyTimeout(null);
  };
}
