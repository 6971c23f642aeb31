// The PIN entry screen: unlocks this device's keys with the 4-digit PIN. After too many
// wrong PINs the keys are gone and only Secret Key recovery leads back in, so that way
// is then the one the screen puts first.
import i18next from 'i18next';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { Trans } from '../i18n/Trans';
import { ErrorBlock } from '../auth/ErrorBlock';
import { DotBackdrop } from '../backdrop/DotBackdrop';
import { invoke } from '../bridge/bridge';
import { Button } from '../components/Button';
import { errorMessage } from '../errors/describeError';
import { earlyPinDigits, earlyPinPress, retireEarlyPinPage } from '../shell/earlyPinPage';
import { GateScreen } from '../shell/GateScreen';
import { PinBoxes } from './PinBoxes';
import { emptyPin, isFullPin, pinText, useOnFullEntry } from './pinEntry';

export interface PinEntryScreenProps {
  userId: string;
  username?: string | null;
  /** Waited for before the PIN is tried (the start's checks, when the page was drawn ahead of them); false drops the PIN. */
  beforeUnlock?(): Promise<boolean>;
  onUnlocked(): Promise<void> | void;
  onForgotPin(): void;
  onSwitchAccount(): Promise<void> | void;
}

/** Whether a shown failure says the PIN can no longer unlock (locked out, or no PIN left). */
export const pinCannotUnlock = (message: string) =>
  message === i18next.t('errors:pin.lockedOut') || message === i18next.t('errors:pin.notSet');

export function PinEntryScreen({ userId, username, beforeUnlock, onUnlocked, onForgotPin, onSwitchAccount }: PinEntryScreenProps) {
  const { t } = useTranslation('auth');
  // The first PIN page of the start takes over the one drawn before the interface ran, and
  // goes on from the digits typed there.
  const [digits, setDigits] = useState(() => earlyPinDigits() ?? emptyPin());
  // A button pressed there before the interface ran is acted on now, once.
  const keptPress = useRef(earlyPinPress());
  useEffect(() => {
    retireEarlyPinPage();
    const press = keptPress.current;
    keptPress.current = null;
    if (press === 'forgot') onForgotPin();
    else if (press === 'switch-account') void onSwitchAccount();
    // Only the press kept at the first render counts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [entry, setEntry] = useState(0);

  const unlock = async () => {
    if (busy || !isFullPin(digits)) return;
    setBusy(true);
    setError(null);
    try {
      // The checks waited for may have moved on to another screen: this PIN is then dropped.
      if (beforeUnlock && !(await beforeUnlock())) return;
      await invoke('unlock', { userId, pin: pinText(digits) });
    } catch (e) {
      setError(errorMessage(e));
      setDigits(emptyPin());
      setEntry((n) => n + 1);
      setBusy(false);
      return;
    }
    try {
      await onUnlocked();
    } finally {
      setBusy(false);
    }
  };

  useOnFullEntry(digits, !busy, () => void unlock());

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void unlock();
  };
  const recoveryFirst = error !== null && pinCannotUnlock(error);

  return (
    <GateScreen
      title={t('pin.entryHeading')}
      body={
        username ? (
          <Trans t={t} i18nKey="pin.entryLineNamed" values={{ username }} components={{ name: <span className="accent" /> }} />
        ) : (
          t('pin.entryLine')
        )
      }
      backdrop={<DotBackdrop opacity={0.35} />}
      className="auth-card"
      testId="pin-entry"
    >
      <form className="auth-form" onSubmit={submit}>
        <PinBoxes key={entry} digits={digits} onChange={setDigits} />
        <Button type="submit" variant="primary" loading={busy} loadingText={t('pin.unlocking')} disabled={!isFullPin(digits)}>
          {t('pin.unlock')}
        </Button>
      </form>
      {error !== null && <ErrorBlock message={error} />}
      <Button
        type="button"
        variant={recoveryFirst ? 'primary' : 'ghost'}
        size="sm"
        disabled={busy}
        data-testid="pin-forgot"
        onClick={onForgotPin}
      >
        {t('pin.forgot')}
      </Button>
      <Button type="button" variant="ghost" size="sm" disabled={busy} onClick={() => void onSwitchAccount()}>
        {t('pin.switchAccount')}
      </Button>
    </GateScreen>
  );
}
