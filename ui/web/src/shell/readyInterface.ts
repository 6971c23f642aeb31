// The ready interface (its router, the main layout and everything they draw) is a chunk of
// its own: the gate's screens are drawn without fetching or running it, and it is fetched
// once the first of them is on the screen, well before a PIN can be typed.
import { afterPaint } from './afterPaint';

type ReadyInterface = typeof import('../router/routes');

let loading: Promise<ReadyInterface> | null = null;
let noteFetched: () => void = () => {};
const fetched = new Promise<void>((resolve) => (noteFetched = resolve));

/** The ready interface's module, fetched once; a failed fetch is tried again on the next call. */
export function loadReadyInterface(): Promise<ReadyInterface> {
  loading ??= import('../router/routes').then(
    (ready) => {
      noteFetched();
      return ready;
    },
    (e: unknown) => {
      loading = null;
      throw e;
    },
  );
  return loading;
}

/**
 * Settles once the ready interface has been fetched, by either way in: what the page needs
 * only there (the share and camera clients) starts then, after the first screen is drawn.
 */
export function readyInterfaceFetched(): Promise<void> {
  return fetched;
}

/** Fetches the ready interface once the screen just set is on the screen (see afterPaint). */
export function loadReadyInterfaceAfterPaint(): void {
  afterPaint(() => void loadReadyInterface().catch(() => {}));
}
