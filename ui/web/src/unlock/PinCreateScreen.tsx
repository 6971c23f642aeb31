// The PIN creation screen: the PIN, then the same PIN again, then `set_pin`. A change of
// PIN from a signed-in page passes the old PIN; the gate's first PIN passes none.
import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { ErrorBlock } from '../auth/ErrorBlock';
import { DotBackdrop } from '../backdrop/DotBackdrop';
import { invoke } from '../bridge/bridge';
import { Button } from '../components/Button';
import { errorMessage } from '../errors/describeError';
import { GateScreen } from '../shell/GateScreen';
import { PinBoxes } from './PinBoxes';
import { emptyPin, isFullPin, pinText, useOnFullEntry } from './pinEntry';

export interface PinCreateScreenProps {
  headline: string;
  subline: string;
  oldPin?: string | null;
  onCreated(): Promise<void> | void;
  onCancel?: () => void;
}

type Step = 'enter' | 'confirm';

export function PinCreateScreen({ headline, subline, oldPin = null, onCreated, onCancel }: PinCreateScreenProps) {
  const { t } = useTranslation('auth');
  const [step, setStep] = useState<Step>('enter');
  const [first, setFirst] = useState(emptyPin);
  const [second, setSecond] = useState(emptyPin);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A new key for the boxes puts the focus back on the first box after a restart.
  const [entry, setEntry] = useState(0);

  const startOver = (message: string) => {
    setError(message);
    setFirst(emptyPin());
    setSecond(emptyPin());
    setStep('enter');
    setEntry((n) => n + 1);
  };

  const toConfirm = () => {
    if (!isFullPin(first)) return;
    setStep('confirm');
    setEntry((n) => n + 1);
  };

  const save = async () => {
    if (busy || !isFullPin(second)) return;
    if (pinText(first) !== pinText(second)) {
      startOver(t('pin.mismatch'));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await invoke('set_pin', { newPin: pinText(first), oldPin });
    } catch (e) {
      setBusy(false);
      startOver(errorMessage(e));
      return;
    }
    try {
      await onCreated();
    } finally {
      setBusy(false);
    }
  };

  const digits = step === 'enter' ? first : second;
  useOnFullEntry(digits, !busy, () => (step === 'enter' ? toConfirm() : void save()));

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (step === 'enter') toConfirm();
    else void save();
  };

  return (
    <GateScreen
      title={step === 'enter' ? headline : t('pin.confirmHeading')}
      body={step === 'enter' ? subline : t('pin.confirmLine')}
      backdrop={<DotBackdrop opacity={0.35} />}
      className="auth-card"
      testId="pin-create"
    >
      <form className="auth-form" onSubmit={submit}>
        <PinBoxes key={entry} digits={digits} onChange={step === 'enter' ? setFirst : setSecond} />
        <Button
          type="submit"
          variant="primary"
          loading={busy}
          loadingText={t('pin.saving')}
          disabled={!isFullPin(digits)}
        >
          {step === 'enter' ? t('pin.continue') : t('pin.save')}
        </Button>
      </form>
      {error !== null && <ErrorBlock message={error} />}
      {onCancel && (
        <Button type="button" variant="ghost" size="sm" disabled={busy} onClick={onCancel}>
          {t('pin.cancel')}
        </Button>
      )}
    </GateScreen>
  );
}
