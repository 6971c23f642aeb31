// A row of one-digit boxes. Typing fills the focused box and moves on, a paste spreads its
// digits from the focused box on, Backspace clears backwards, the arrow keys move.
import { useEffect, useRef, type ClipboardEvent, type KeyboardEvent } from 'react';

import { firstEmptyBox, inputEdit, keyEdit, spreadDigits, type BoxEdit } from './codeBoxes';

export interface CodeBoxesProps {
  digits: string[];
  onChange(digits: string[]): void;
  /** Label of each box, given its 1-based position. */
  boxLabel(position: number): string;
  masked?: boolean;
  autoFocus?: boolean;
  disabled?: boolean;
}

export function CodeBoxes({ digits, onChange, boxLabel, masked = false, autoFocus = false, disabled = false }: CodeBoxesProps) {
  const boxes = useRef<Array<HTMLInputElement | null>>([]);
  const focusBox = (index: number) => boxes.current[index]?.focus();
  // The first empty box: a row shown with digits already in it (typed on the page drawn
  // before this one) goes on from where they end.
  useEffect(() => {
    if (autoFocus) focusBox(firstEmptyBox(digits));
    // Only when the row is shown or starts to take the focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [autoFocus]);

  const apply = (edit: BoxEdit) => {
    onChange(edit.digits);
    focusBox(edit.focus);
  };

  const onKeyDown = (index: number, e: KeyboardEvent<HTMLInputElement>) => {
    const edit = keyEdit(digits, index, e);
    if (!edit) return;
    e.preventDefault();
    if (edit.digits.some((d, i) => d !== digits[i])) apply(edit);
    else focusBox(edit.focus);
  };

  const onPaste = (index: number, e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    apply(spreadDigits(digits, index, e.clipboardData?.getData('text') ?? ''));
  };

  const onInput = (index: number, value: string) => {
    const edit = inputEdit(digits, index, value);
    if (edit) apply(edit);
  };

  return (
    <div className="code-boxes" dir="ltr">
      {digits.map((digit, index) => (
        <input
          key={index}
          ref={(el) => {
            boxes.current[index] = el;
          }}
          className="code-box"
          type={masked ? 'password' : 'text'}
          inputMode="numeric"
          autoComplete={index === 0 && !masked ? 'one-time-code' : 'off'}
          aria-label={boxLabel(index + 1)}
          value={digit}
          disabled={disabled}
          onKeyDown={(e) => onKeyDown(index, e)}
          onPaste={(e) => onPaste(index, e)}
          onChange={(e) => onInput(index, e.target.value)}
          onFocus={(e) => e.target.select()}
        />
      ))}
    </div>
  );
}
