import type { ButtonHTMLAttributes, Ref } from 'react';
import { useTranslation } from 'react-i18next';

import { pressHandlers } from './press';

type Variant = 'primary' | 'danger' | 'ghost' | 'secondary';

export function Button({
  variant = 'secondary',
  size = 'md',
  loading = false,
  loadingText,
  children,
  disabled,
  className,
  activateOn = 'click',
  onClick,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: Variant;
  size?: 'xs' | 'sm' | 'md';
  loading?: boolean;
  loadingText?: string;
  /** "press" acts at the pointer-down of the primary button, before it is released. */
  activateOn?: 'click' | 'press';
  /** Passed to the button element (keyboard lists focus their row controls through it). */
  ref?: Ref<HTMLButtonElement>;
}) {
  const { t } = useTranslation();
  const activation =
    activateOn === 'press' && onClick ? pressHandlers<HTMLButtonElement>(onClick) : { onClick };
  return (
    <button
      {...rest}
      {...activation}
      disabled={disabled || loading}
      className={`btn btn-${variant} btn-${size}${className ? ` ${className}` : ''}`}
    >
      {loading ? (
        <>
          <span className="spinner" aria-hidden /> {loadingText ?? t('loadingButton')}
        </>
      ) : (
        children
      )}
    </button>
  );
}
