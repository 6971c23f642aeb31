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

/**
 * What a key pressed in box `at` does: Backspace clears backwards, the arrows move the focus,
 * a digit is typed, any other printable key is swallowed (the digits stay, the focus stays).
 * Null for a key the boxes leave alone (a shortcut, Tab, Enter), which then goes on as usual.
 */
export function keyEdit(
  digits: readonly string[],
  at: number,
  key: { key: string; ctrlKey?: boolean; metaKey?: boolean; altKey?: boolean },
): BoxEdit | null {
  if (key.ctrlKey || key.metaKey || key.altKey) return null;
  if (key.key === 'Backspace') return clearBack(digits, at);
  if (key.key === 'ArrowLeft') return { digits: [...digits], focus: Math.max(0, at - 1) };
  if (key.key === 'ArrowRight') return { digits: [...digits], focus: Math.min(digits.length - 1, at + 1) };
  if (key.key.length === 1) return /\d/.test(key.key) ? spreadDigits(digits, at, key.key) : { digits: [...digits], focus: at };
  return null;
}

/**
 * Input that did not come through a key press (input methods, inserted text) into box `at`,
 * which now holds `value`: the text beside the box's old digit is taken as typed. Null when
 * it brings no digit and empties nothing.
 */
export function inputEdit(digits: readonly string[], at: number, value: string): BoxEdit | null {
  const old = digits[at];
  const typed = old && value.length > 1 && value.includes(old) ? value.replace(old, '') : value;
  if (typed.replace(/\D/g, '') === '') {
    return value === '' ? { digits: digits.map((d, i) => (i === at ? '' : d)), focus: at } : null;
  }
  return spreadDigits(digits, at, typed);
}

/** The box a row of boxes puts the focus in when it is shown: the first empty one, else the last. */
export const firstEmptyBox = (digits: readonly string[]) => {
  const empty = digits.indexOf('');
  return empty === -1 ? digits.length - 1 : empty;
};
