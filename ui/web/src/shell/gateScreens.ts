// The gate's later screens (sign-in, enrolment, recovery, the Secret Key, the update and
// blocked-client screens, the history offer, the approval prompt) are a chunk of their own:
// a returning user's PIN page is drawn without reading them. They are fetched at once when
// the gate needs one, and otherwise once the first screen is on the screen.
import { useEffect, useSyncExternalStore } from 'react';

import { afterPaint } from './afterPaint';

export type LaterGateScreens = typeof import('./laterGateScreens');

let loaded: LaterGateScreens | null = null;
let loading: Promise<LaterGateScreens> | null = null;
const listeners = new Set<() => void>();

/** The later screens' module, fetched once; a failed fetch is tried again on the next call. */
export function loadLaterGateScreens(): Promise<LaterGateScreens> {
  loading ??= import('./laterGateScreens').then(
    (screens) => {
      loaded = screens;
      for (const listener of listeners) listener();
      return screens;
    },
    (e: unknown) => {
      loading = null;
      throw e;
    },
  );
  return loading;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function fetchLaterScreens(): void {
  loadLaterGateScreens().catch((e) => console.error('[gate] the later screens could not be fetched:', e));
}

/**
 * The later screens once fetched (null until then). `neededNow`: the gate is about to show
 * one, so they are fetched at once (and again, should a fetch have failed); otherwise they
 * are fetched after the next paint.
 */
export function useLaterGateScreens(neededNow: boolean): LaterGateScreens | null {
  const screens = useSyncExternalStore(subscribe, () => loaded);
  useEffect(() => {
    if (loaded) return;
    if (neededNow) fetchLaterScreens();
    else afterPaint(fetchLaterScreens);
  }, [neededNow]);
  return screens;
}
