import { useTranslation } from 'react-i18next';

import { CodeBoxes } from '../auth/CodeBoxes';
import { PIN_LENGTH } from './pinEntry';

/** Four masked one-digit boxes that take the focus when shown. */
export function PinBoxes({
  digits,
  onChange,
  disabled = false,
  autoFocus = true,
  label,
}: {
  digits: string[];
  onChange(digits: string[]): void;
  disabled?: boolean;
  autoFocus?: boolean;
  /** Label of each box, given its 1-based position; the PIN's own words by default. */
  label?: (position: number) => string;
}) {
  const { t } = useTranslation('auth');
  return (
    <CodeBoxes
      digits={digits}
      onChange={onChange}
      masked
      autoFocus={autoFocus}
      disabled={disabled}
      boxLabel={label ?? ((position) => t('pin.digit', { position, count: PIN_LENGTH }))}
    />
  );
}
