import type { ButtonHTMLAttributes } from 'react';
import { useTranslation } from 'react-i18next';

type Variant = 'primary' | 'danger' | 'ghost' | 'secondary';

export function Button({
  variant = 'secondary',
  size = 'md',
  loading = false,
  loadingText,
  children,
  disabled,
  className,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: Variant;
  size?: 'xs' | 'sm' | 'md';
  loading?: boolean;
  loadingText?: string;
}) {
  const { t } = useTranslation();
  return (
    <button
      {...rest}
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
