// The identity's upkeep after an unlock (key packages, the poll for welcomes) asks the
// delivery service, so the first screen does not wait for it: it starts here beside the
// screen, and the sign-in catch-up, which used to follow it, still waits for it to end.
import type { QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';

let settled: Promise<void> = Promise.resolve();

/** Starts `initialize_identity`; once it ends, the listings are read again (a welcome may have added a conversation). */
export function startIdentity(qc: QueryClient, userId: string): Promise<void> {
  settled = invoke('initialize_identity', { userId })
    .then(
      () => Promise.allSettled([qc.invalidateQueries({ queryKey: ['groups'] }), qc.invalidateQueries({ queryKey: ['dm-conversations'] })]),
      (e) => console.error('[App] Failed to initialize identity:', e),
    )
    .then(() => undefined);
  return settled;
}

/** Resolves once the latest identity upkeep has ended (at once when none was started). */
export const identitySettled = (): Promise<void> => settled;
