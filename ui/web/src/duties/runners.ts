// A sync that runs one round at a time: a call while a round runs asks for one more round
// and gets the running promise; when no more is asked for, what every round returned is
// handed on once.
export function coalescingRunner<T>(round: () => Promise<T[]>, onEnd: (collected: T[]) => Promise<unknown> | unknown) {
  let running: Promise<void> | null = null;
  let again = false;
  return function run(): Promise<void> {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      const collected: T[] = [];
      try {
        do {
          again = false;
          collected.push(...(await round()));
        } while (again);
        if (collected.length > 0) await onEnd(collected);
      } finally {
        running = null;
      }
    })();
    return running;
  };
}
