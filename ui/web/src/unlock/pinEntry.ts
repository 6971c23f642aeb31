// The 4-digit PIN as the screens hold it: four one-digit boxes, filled by the code-box rules.
import { useEffect, useRef } from 'react';

import { emptyBoxes, filledCount } from '../auth/codeBoxes';
import { PIN_LENGTH } from './pinLength';

export { PIN_LENGTH };

export const emptyPin = () => emptyBoxes(PIN_LENGTH);

export const isFullPin = (digits: readonly string[]) => filledCount(digits) === PIN_LENGTH;

export const pinText = (digits: readonly string[]) => digits.join('');

/**
 * Runs `onFull` when the boxes fill up, once per entry: the boxes must drop below full
 * before a later fill runs it again. A fill that arrives while `ready` is false is passed
 * over for good, so a blocked fill does not fire later on its own.
 */
export function useOnFullEntry(digits: readonly string[], ready: boolean, onFull: () => void): void {
  const full = isFullPin(digits);
  const spent = useRef(false);
  const latest = useRef(onFull);
  latest.current = onFull;
  useEffect(() => {
    if (!full) {
      spent.current = false;
      return;
    }
    if (spent.current) return;
    spent.current = true;
    if (ready) latest.current();
    // Only the change to full matters; readiness is read at that moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [full]);
}
