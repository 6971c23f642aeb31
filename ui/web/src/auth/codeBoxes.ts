// Editing rules of the one-digit code boxes (the e-mail code and the PIN): each box
// holds one digit or nothing, and every edit says which box has the focus afterwards.

export interface BoxEdit {
  digits: string[];
  focus: number;
}

export const emptyBoxes = (count: number) => Array.from({ length: count }, () => '');

export const filledCount = (digits: readonly string[]) => digits.filter((d) => d !== '').length;

/**
 * Spreads the digits of a text (typed or pasted; other characters are dropped) over the
 * boxes from the given one on. The focus moves past the last digit placed, staying on the
 * last box. A text without digits changes nothing.
 */
export function spreadDigits(digits: readonly string[], from: number, text: string): BoxEdit {
  const incoming = text.replace(/\D/g, '').slice(0, digits.length - from);
  if (incoming === '') return { digits: [...digits], focus: from };
  const next = [...digits];
  for (let i = 0; i < incoming.length; i += 1) next[from + i] = incoming[i];
  return { digits: next, focus: Math.min(from + incoming.length, digits.length - 1) };
}

/** Backspace: clears the focused box, or when it is empty the one before, and focuses it. */
export function clearBack(digits: readonly string[], at: number): BoxEdit {
  const next = [...digits];
  if (next[at] !== '') {
    next[at] = '';
    return { digits: next, focus: at };
  }
  if (at === 0) return { digits: next, focus: 0 };
  next[at - 1] = '';
  return { digits: next, focus: at - 1 };
}
