// A row of one-digit boxes. Typing fills the focused box and moves on, a paste spreads its
// digits from the focused box on, Backspace clears backwards, the arrow keys move.
import { useEffect, useRef, type ClipboardEvent, type KeyboardEvent } from 'react';

import { clearBack, spreadDigits, type BoxEdit } from './codeBoxes';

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
  useEffect(() => {
    if (autoFocus) focusBox(0);
  }, [autoFocus]);

  const apply = (edit: BoxEdit) => {
    onChange(edit.digits);
    focusBox(edit.focus);
  };

  const onKeyDown = (index: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === 'Backspace') {
      e.preventDefault();
      apply(clearBack(digits, index));
    } else if (e.key === 'ArrowLeft') {
      e.preventDefault();
      focusBox(Math.max(0, index - 1));
    } else if (e.key === 'ArrowRight') {
      e.preventDefault();
      focusBox(Math.min(digits.length - 1, index + 1));
    } else if (e.key.length === 1) {
      // Digits only: any other printable key is swallowed.
      e.preventDefault();
      if (/\d/.test(e.key)) apply(spreadDigits(digits, index, e.key));
    }
  };

  const onPaste = (index: number, e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    apply(spreadDigits(digits, index, e.clipboardData?.getData('text') ?? ''));
  };

  // Input that did not come through a key press (input methods, inserted text): the text
  // beside the box's old digit is taken as typed.
  const onInput = (index: number, value: string) => {
    const old = digits[index];
    const typed = old && value.length > 1 && value.includes(old) ? value.replace(old, '') : value;
    if (typed.replace(/\D/g, '') === '') {
      if (value === '') apply({ digits: digits.map((d, i) => (i === index ? '' : d)), focus: index });
      return;
    }
    apply(spreadDigits(digits, index, typed));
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
