// Small pieces shared by the direct-message, invite and report pages.
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import type { KeyboardListControl } from '../components/KeyboardList';
import { usePreferences } from '../prefs/usePreferences';
import { dmLastLine, relativeTime, type LastMessage } from './model';
import type { PeerVerification } from './queries';

export function useTerminalSkin(): boolean {
  const { preferences } = usePreferences();
  return (preferences?.skin ?? document.documentElement.dataset.skin) === 'terminal';
}

export interface VerificationShield {
  tone: 'danger' | 'accent';
  labelKey: 'list.keyChanged' | 'list.verified';
}

/**
 * How a person's shield reads: a changed key first, in the danger colour, even when the old
 * key was verified (the verification no longer covers the key in use); else a verified one;
 * null for neither.
 */
export function verificationShield(mark: PeerVerification | undefined): VerificationShield | null {
  if (mark?.key_changed) return { tone: 'danger', labelKey: 'list.keyChanged' };
  if (mark?.verified) return { tone: 'accent', labelKey: 'list.verified' };
  return null;
}

/** The shield beside a person, when their key changed or they are verified. */
export function VerificationMark({ mark }: { mark: PeerVerification | undefined }) {
  const { t } = useTranslation('dms');
  const shield = verificationShield(mark);
  if (!shield) return null;
  const label = t(shield.labelKey);
  return (
    <span className={shield.tone} title={label} aria-label={label}>
      <Icon name="shield" size={14} />
    </span>
  );
}

/** A placeholder typed in one character at a time while a line is loading. */
export function TypedPlaceholder({ length }: { length: number }) {
  const [shown, setShown] = useState(0);
  useEffect(() => {
    if (shown >= length) return;
    const timer = setTimeout(() => setShown((n) => n + 1), 30);
    return () => clearTimeout(timer);
  }, [shown, length]);
  return (
    <span className="typed-placeholder muted" aria-busy data-testid="typed-placeholder" data-length={length}>
      {'░'.repeat(shown)}
    </span>
  );
}

/** The last-message line of a conversation, or the typed placeholder while it loads. */
export function LastLine({ row, loading, placeholder, emptyKey }: { row: LastMessage | undefined; loading: boolean; placeholder: number; emptyKey?: string }) {
  const { t } = useTranslation('dms');
  const terminal = useTerminalSkin();
  if (loading && !row) return <TypedPlaceholder length={placeholder} />;
  const { name, body } = dmLastLine(row, terminal, emptyKey);
  const text = t(body.key, body.values);
  return <bdi className="dm-last-line">{name ? t('list.from', { name, text }) : text}</bdi>;
}

/** "5m", "3w", … for a past time; nothing when the time cannot be read. */
export function RelativeTime({ at }: { at: unknown }) {
  const { t } = useTranslation('dms');
  const r = relativeTime(at, Date.now());
  if (!r) return null;
  return <span className="muted dm-time">{t(`time.${r.unit}`, { count: r.count })}</span>;
}

const MARK = '\uE000';

/**
 * A catalog text with one tagged part (`<tag>…</tag>`) and one name put in as plain text:
 * the name is never read as markup, whatever it contains.
 */
export function TaggedText({ i18nKey, ns = 'dms', tag, name, wrap }: { i18nKey: string; ns?: string; tag: string; name: string; wrap: (children: string) => ReactNode }) {
  const { t } = useTranslation(ns);
  const template = t(i18nKey, { name: MARK, group: MARK });
  const put = (s: string) => s.split(MARK).join(name);
  const match = new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`).exec(template);
  if (!match) return <>{put(template)}</>;
  return (
    <>
      {put(template.slice(0, match.index))}
      {wrap(put(match[1]))}
      {put(template.slice(match.index + match[0].length))}
    </>
  );
}

/** A button among a keyboard-list row's controls; all of a page's are disabled while one runs. */
export function rowButton(
  id: string,
  label: string,
  { variant = 'secondary', disabled, loading, loadingText, onClick }: { variant?: 'primary' | 'danger' | 'secondary'; disabled: boolean; loading: boolean; loadingText?: string; onClick: () => void },
): KeyboardListControl {
  return {
    id,
    render: ({ ref, tabIndex }) => (
      <Button ref={ref} tabIndex={tabIndex} size="sm" variant={variant} disabled={disabled} loading={loading} loadingText={loadingText} onClick={onClick}>
        {label}
      </Button>
    ),
  };
}
