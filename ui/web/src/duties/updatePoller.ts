// Checking for updates: the first check 30 s after the layout mounts, later ones when the
// window gains focus or becomes visible and 15 minutes passed since the last.
import type { Clock } from './activity';

export const FIRST_CHECK_MS = 30_000;
export const RECHECK_MS = 900_000;

export function startUpdatePoller(check: () => Promise<string | null>, found: (version: string | null) => void, clock: Clock) {
  let lastAt: number | null = null;
  let stopped = false;
  const run = async () => {
    lastAt = clock.now();
    try {
      const version = await check();
      if (!stopped) found(version);
    } catch (e) {
      console.warn('[updatePoller] check failed:', e);
    }
  };
  const first = clock.setTimer(() => void run(), FIRST_CHECK_MS);
  return {
    /** The window gained focus or became visible. */
    wake() {
      if (stopped || lastAt === null || clock.now() - lastAt < RECHECK_MS) return;
      void run();
    },
    stop() {
      stopped = true;
      lastAt = null;
      clock.clearTimer(first);
    },
  };
}
