// The ready interface (its router, the main layout and everything they draw) is a chunk of
// its own: the gate's screens are drawn without fetching or running it, and it is fetched
// once the first of them is on the screen, well before a PIN can be typed.
type ReadyInterface = typeof import('../router/routes');

let loading: Promise<ReadyInterface> | null = null;

/** The ready interface's module, fetched once; a failed fetch is tried again on the next call. */
export function loadReadyInterface(): Promise<ReadyInterface> {
  loading ??= import('../router/routes').catch((e: unknown) => {
    loading = null;
    throw e;
  });
  return loading;
}

/** Fetches the ready interface after the next frame, so the screen just set is drawn first. */
export function loadReadyInterfaceAfterPaint(): void {
  const fetchIt = () => setTimeout(() => void loadReadyInterface().catch(() => {}), 0);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(fetchIt);
  else fetchIt();
}
