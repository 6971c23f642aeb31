// The e-mail sign-in screen: the address step (with the accounts known on this device as
// chips), then the six-digit code step, and the wiping of every local profile. Signing in
// with another device is offered, but leads to a screen this build does not have yet.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import { Trans } from '../i18n/Trans';
import { DotBackdrop } from '../backdrop/DotBackdrop';
import { invoke } from '../bridge/bridge';
import { Button } from '../components/Button';
import { ExternalLink } from '../components/ExternalLink';
import { errorMessage } from '../errors/describeError';
import { currentLanguage } from '../i18n/i18n';
import type { SignInResult } from '../shell/gateContext';
import { GateScreen } from '../shell/GateScreen';
import { CodeBoxes } from './CodeBoxes';
import { DamagedServerFileNotice, type DamagedServerFile } from './DamagedServerFileNotice';
import { emptyBoxes, filledCount } from './codeBoxes';
import { ErrorBlock } from './ErrorBlock';
import { LinkCodeSignIn } from './LinkCodeSignIn';
import { accountChips, chipEmail, type KnownAccount } from './knownAccounts';
import { signInResultFrom, type SessionUserAnswer } from './signInResult';

export const CODE_LENGTH = 6;
export const TERMS_URL = 'https://venlox.app/terms';
export const PRIVACY_URL = 'https://venlox.app/privacy';

export interface EmailSignInScreenProps {
  knownAccounts: readonly KnownAccount[];
  notice?: string | null;
  /** Set when this start found the file naming the chosen server damaged. */
  damagedServerFile?: DamagedServerFile | null;
  onSignedIn(result: SignInResult): Promise<void>;
  /** Every local profile was wiped: the known accounts are gone. */
  onWiped?(): void;
}

type View = 'email' | 'otp' | 'link' | 'wipe';

/** The steps' state: the address, the code's boxes, the code sent and checked, and the submit it makes itself. */
function useEmailSignIn(onSignedIn: EmailSignInScreenProps['onSignedIn']) {
  const { t } = useTranslation('auth');
  const [view, setView] = useState<View>('email');
  const [email, setEmail] = useState('');
  const [digits, setDigits] = useState(() => emptyBoxes(CODE_LENGTH));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // One complete code submits itself once; dropping below six digits arms it again.
  const autoSubmitArmed = useRef(true);

  const sendCode = async (address: string) => {
    const trimmed = address.trim();
    if (trimmed === '' || busy) return;
    setEmail(address);
    setBusy(true);
    setError(null);
    try {
      await invoke('request_otp', { email: trimmed, lang: currentLanguage() });
      setDigits(emptyBoxes(CODE_LENGTH));
      autoSubmitArmed.current = true;
      setView('otp');
    } catch (e) {
      setError(errorMessage(e, t('email.sendFailed')));
    } finally {
      setBusy(false);
    }
  };

  const verify = async (code: string) => {
    if (busy) return;
    autoSubmitArmed.current = false;
    setBusy(true);
    setError(null);
    let answer: SessionUserAnswer;
    try {
      answer = await invoke<SessionUserAnswer>('verify_otp', { email: email.trim(), code: code.trim() });
    } catch (e) {
      setError(errorMessage(e, t('email.invalidCode')));
      setBusy(false);
      return;
    }
    try {
      await onSignedIn(signInResultFrom(answer, false));
    } catch (e) {
      setError(errorMessage(e, t('email.signInFailed')));
      setBusy(false);
    }
  };

  const complete = filledCount(digits) === CODE_LENGTH;
  useEffect(() => {
    if (view !== 'otp') return;
    if (!complete) {
      autoSubmitArmed.current = true;
      return;
    }
    if (autoSubmitArmed.current && !busy && error === null) void verify(digits.join(''));
    // verify reads the current render's state; re-running on its identity would resubmit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [view, complete, busy, error]);

  const backToEmail = () => {
    setDigits(emptyBoxes(CODE_LENGTH));
    setError(null);
    setView('email');
  };

  return { view, setView, email, setEmail, digits, setDigits, busy, setBusy, error, setError, sendCode, verify, complete, backToEmail };
}

interface ViewInput extends Pick<EmailSignInScreenProps, 'knownAccounts' | 'onSignedIn' | 'onWiped'> {
  t: TFunction<'auth'>;
  signIn: ReturnType<typeof useEmailSignIn>;
}

/** The content of the step shown: wiping, another device's code, the address, the e-mailed code. */
function viewContent({ t, signIn, knownAccounts, onSignedIn, onWiped }: ViewInput): ReactNode {
  const { view, setView, email, setEmail, digits, setDigits, busy, setBusy, error, setError, sendCode, verify, complete, backToEmail } = signIn;
  const chips = accountChips(knownAccounts);
  const chipRow = chips.length > 0 && (
    <div className="auth-chips" data-testid="account-chips">
      <span className="muted">{t('email.previouslySignedIn')}</span>
      {chips.map((account) => (
        <button
          key={account.user_id}
          type="button"
          className="auth-chip"
          disabled={chipEmail(account) === '' || busy}
          onClick={() => void sendCode(chipEmail(account))}
        >
          {account.username}
        </button>
      ))}
    </div>
  );
  const deleteProfilesButton = (
    <Button type="button" variant="ghost" size="sm" onClick={() => setView('wipe')}>
      {t('email.deleteLocalProfiles')}
    </Button>
  );

  let content: ReactNode;
  if (view === 'wipe') {
    const wipe = async () => {
      setBusy(true);
      try {
        await invoke('wipe_local_data');
        onWiped?.();
        setView('email');
      } catch (e) {
        console.error('[auth] wiping the local data failed:', e);
      } finally {
        setBusy(false);
      }
    };
    content = (
      <>
        <h2>{t('wipe.heading')}</h2>
        <p>{t('wipe.warning')}</p>
        <Button type="button" variant="danger" loading={busy} loadingText={t('wipe.wiping')} onClick={() => void wipe()}>
          {t('wipe.confirm')}
        </Button>
        <Button type="button" variant="secondary" disabled={busy} onClick={() => setView('email')}>
          {t('wipe.cancel')}
        </Button>
      </>
    );
  } else if (view === 'link') {
    content = (
      <>
        <h2>{t('link.heading')}</h2>
        <LinkCodeSignIn onSignedIn={onSignedIn} />
        {chipRow}
        <Button type="button" variant="ghost" onClick={backToEmail}>
          {t('link.useEmail')}
        </Button>
        {error !== null && <ErrorBlock message={error} />}
        {deleteProfilesButton}
      </>
    );
  } else if (view === 'email') {
    const submit = (e: FormEvent) => {
      e.preventDefault();
      void sendCode(email);
    };
    content = (
      <>
        <p>{t('email.promptEmail')}</p>
        {chipRow}
        <form className="auth-form" onSubmit={submit}>
          <label className="auth-field">
            <span>{t('email.emailLabel')}</span>
            <input
              type="email"
              value={email}
              placeholder={t('email.emailPlaceholder')}
              required
              autoFocus
              onChange={(e) => setEmail(e.target.value)}
            />
          </label>
          <Button type="submit" variant="primary" loading={busy} loadingText={t('email.sending')} disabled={email.trim() === ''}>
            {t('email.continue')}
          </Button>
        </form>
        {error !== null && <ErrorBlock message={error} />}
        <Button
          type="button"
          variant="ghost"
          size="sm"
          onClick={() => {
            setError(null);
            setView('link');
          }}
        >
          {t('email.useAnotherDevice')}
        </Button>
        <p className="auth-small">
          <Trans
            t={t}
            i18nKey="email.terms"
            components={{ terms: <ExternalLink href={TERMS_URL} />, privacy: <ExternalLink href={PRIVACY_URL} /> }}
          />
        </p>
        {deleteProfilesButton}
      </>
    );
  } else {
    const submit = (e: FormEvent) => {
      e.preventDefault();
      if (complete) void verify(digits.join(''));
    };
    content = (
      <>
        <p>{t('email.promptCode')}</p>
        <p className="auth-small">
          <Trans t={t} i18nKey="email.codeSentTo" values={{ email: email.trim() }} components={{ address: <span className="accent" /> }} />
        </p>
        <form className="auth-form" onSubmit={submit}>
          <span className="auth-label">{t('email.codeLabel')}</span>
          <CodeBoxes
            digits={digits}
            onChange={setDigits}
            autoFocus
            boxLabel={(position) => t('email.codeDigit', { position, count: CODE_LENGTH })}
          />
          <Button type="submit" variant="primary" loading={busy} loadingText={t('email.verifying')} disabled={!complete}>
            {t('email.verify')}
          </Button>
        </form>
        {error !== null && <ErrorBlock message={error} />}
        <Button type="button" variant="ghost" size="sm" disabled={busy} onClick={backToEmail}>
          {t('email.back')}
        </Button>
      </>
    );
  }
  return content;
}

export function EmailSignInScreen({ knownAccounts, notice, damagedServerFile, onSignedIn, onWiped }: EmailSignInScreenProps) {
  const { t } = useTranslation('auth');
  const signIn = useEmailSignIn(onSignedIn);
  const content = viewContent({ t, signIn, knownAccounts, onSignedIn, onWiped });

  return (
    <GateScreen
      title={t('common:appName')}
      backdrop={<DotBackdrop opacity={0.35} />}
      className="auth-card"
      testId="email-sign-in"
    >
      {damagedServerFile && <DamagedServerFileNotice damaged={damagedServerFile} />}
      {notice && (
        <p className="auth-notice" role="status">
          {notice}
        </p>
      )}
      {content}
    </GateScreen>
  );
}
