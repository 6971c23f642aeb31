// Changing the PIN: the current PIN, the new one and the new one again, each in four masked
// boxes; the program checks the current PIN when the change is sent.
import { useNavigate } from '@tanstack/react-router';
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { ErrorBlock } from '../../auth/ErrorBlock';
import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { PinBoxes } from '../../unlock/PinBoxes';
import { emptyPin, isFullPin, PIN_LENGTH, pinText } from '../../unlock/pinEntry';

const FIELDS = ['current', 'new', 'confirm'] as const;
type Field = (typeof FIELDS)[number];
type Entries = Record<Field, string[]>;

const emptyEntries = (): Entries => ({ current: emptyPin(), new: emptyPin(), confirm: emptyPin() });

// Each completed field moves on, once until the page starts over.
const noneMoved = () => ({ current: false, new: false, confirm: false });

const FIELD_TEXT: Record<Field, { label: string; hint: string }> = {
  current: { label: 'changePin.current', hint: 'changePin.currentHint' },
  new: { label: 'changePin.new', hint: 'changePin.newHint' },
  confirm: { label: 'changePin.confirm', hint: 'changePin.confirmHint' },
};

export function ChangePinForm({ title, onLeave }: { title: string; onLeave(): void }) {
  const { t } = useTranslation('settings');
  const [entries, setEntries] = useState(emptyEntries);
  const [active, setActive] = useState<Field>('current');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [updated, setUpdated] = useState(false);
  // A new key remounts the boxes, which puts the focus back on the first one.
  const [round, setRound] = useState(0);
  const moved = useRef(noneMoved());

  const startOver = (message: string) => {
    setError(message);
    setEntries(emptyEntries());
    setActive('current');
    moved.current = noneMoved();
    setRound((n) => n + 1);
  };

  const submit = async (pins: Entries) => {
    if (pinText(pins.new) !== pinText(pins.confirm)) {
      startOver(t('changePin.mismatch'));
      return;
    }
    setBusy(true);
    try {
      await invoke('set_pin', { newPin: pinText(pins.new), oldPin: pinText(pins.current) });
      setUpdated(true);
    } catch (e) {
      startOver(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const change = (field: Field) => (digits: string[]) => {
    setError(null);
    const next = { ...entries, [field]: digits };
    setEntries(next);
    if (!isFullPin(digits) || moved.current[field]) return;
    if (field === 'confirm') {
      // The confirmation sends only what is complete; an earlier field left short waits.
      if (!isFullPin(next.current) || !isFullPin(next.new)) return;
      moved.current.confirm = true;
      void submit(next);
      return;
    }
    moved.current[field] = true;
    setActive(field === 'current' ? 'new' : 'confirm');
  };

  if (updated)
    return (
      <PageFrame title={title}>
        <div className="form-page" data-testid="pin-updated">
          <p>{t('changePin.updated')}</p>
          <div>
            <Button variant="primary" onClick={onLeave}>
              {t('changePin.done')}
            </Button>
          </div>
        </div>
      </PageFrame>
    );

  return (
    <PageFrame
      title={title}
      footer={
        <Button variant="ghost" onClick={onLeave}>
          {t('changePin.cancel')}
        </Button>
      }
    >
      <div className="form-page" data-testid="change-pin">
        {FIELDS.map((field) => (
          <div key={field} className="pin-field" data-field={field}>
            <span className="form-label">{t(FIELD_TEXT[field].label)}</span>
            <span className="form-hint">{t(FIELD_TEXT[field].hint)}</span>
            <PinBoxes
              key={round}
              digits={entries[field]}
              onChange={change(field)}
              disabled={busy}
              autoFocus={active === field}
              label={(position) => t('changePin.digit', { field: t(FIELD_TEXT[field].label), position, count: PIN_LENGTH })}
            />
          </div>
        ))}
        {error !== null && <ErrorBlock message={error} />}
      </div>
    </PageFrame>
  );
}

// Loaded on first visit.
export default function ChangePinPage({ title }: { title: string }) {
  const navigate = useNavigate();
  return <ChangePinForm title={title} onLeave={() => void navigate({ to: '/security' })} />;
}
