// The way back without another device: the Secret Key typed here restores the account
// identity on this device (then a new PIN is asked for); a user who lost the Secret Key
// confirms the account's address, ticks the acknowledgement and resets the identity, which
// answers a new Secret Key to save.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../bridge/bridge';
import { Button } from '../components/Button';
import { errorMessage } from '../errors/describeError';

export interface SecretKeyRecoveryProps {
  userId: string;
  /** The account's address, which the reset asks the user to type again. */
  email: string;
  onRecovered(): void;
  onReset(newSecretKey: string): void;
  onBack?: () => void;
}

/** The typed address matches the account's after trimming and lower-casing. */
export function emailConfirmed(typed: string, account: string): boolean {
  const fold = (s: string) => s.trim().toLowerCase();
  return account.trim() !== '' && fold(typed) === fold(account);
}

export function SecretKeyRecovery({ userId, email, onRecovered, onReset, onBack }: SecretKeyRecoveryProps) {
  const { t } = useTranslation('auth');
  const [mode, setMode] = useState<'key' | 'reset'>('key');
  const [secretKey, setSecretKey] = useState('');
  const [typedEmail, setTypedEmail] = useState('');
  const [acknowledged, setAcknowledged] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const recover = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke('recover_with_secret_key', { userId, secretKey: secretKey.trim() });
      onRecovered();
    } catch (e) {
      setError(errorMessage(e, '') || t('secretKeyRecovery.failed'));
    } finally {
      setBusy(false);
    }
  };

  const reset = async () => {
    setBusy(true);
    setError(null);
    try {
      const newKey = await invoke<string>('reset_identity_and_recover', { userId, confirmEmail: typedEmail });
      onReset(newKey);
    } catch (e) {
      setError(errorMessage(e, '') || t('secretKeyRecovery.resetFailed'));
    } finally {
      setBusy(false);
    }
  };

  const errorLine = error && (
    <p className="danger" data-testid="recovery-error">
      {error}
    </p>
  );

  if (mode === 'reset')
    return (
      <div data-testid="identity-reset">
        <h2 className="danger">{t('secretKeyRecovery.resetHeading')}</h2>
        <p>{t('secretKeyRecovery.resetLine')}</p>
        <label className="field">
          <span>{t('secretKeyRecovery.emailLabel')}</span>
          <input
            type="email"
            data-testid="reset-email"
            value={typedEmail}
            autoComplete="off"
            onChange={(e) => setTypedEmail(e.target.value)}
          />
        </label>
        <label className="check">
          <input
            type="checkbox"
            data-testid="reset-acknowledge"
            checked={acknowledged}
            onChange={(e) => setAcknowledged(e.target.checked)}
          />
          <span>{t('secretKeyRecovery.acknowledge')}</span>
        </label>
        {errorLine}
        <div className="gate-actions">
          <Button
            type="button"
            variant="danger"
            loading={busy}
            disabled={!acknowledged || !emailConfirmed(typedEmail, email)}
            onClick={() => void reset()}
          >
            {t('secretKeyRecovery.resetAction')}
          </Button>
          <Button type="button" variant="ghost" onClick={() => { setMode('key'); setError(null); }}>
            {t('recovery.back')}
          </Button>
        </div>
      </div>
    );

  return (
    <div data-testid="secret-key-recovery">
      <p>{t('secretKeyRecovery.line')}</p>
      <label className="field">
        <span>{t('secretKeyRecovery.keyLabel')}</span>
        <input
          type="text"
          data-testid="recovery-secret-key"
          value={secretKey}
          autoComplete="off"
          spellCheck={false}
          placeholder="A3-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX"
          onChange={(e) => setSecretKey(e.target.value)}
        />
      </label>
      {errorLine}
      <div className="gate-actions">
        <Button type="button" variant="primary" loading={busy} disabled={secretKey.trim() === ''} onClick={() => void recover()}>
          {t('secretKeyRecovery.restore')}
        </Button>
        {onBack && (
          <Button type="button" variant="secondary" onClick={onBack}>
            {t('recovery.back')}
          </Button>
        )}
      </div>
      <Button type="button" variant="ghost" onClick={() => { setMode('reset'); setError(null); }}>
        {t('secretKeyRecovery.lostKey')}
      </Button>
    </div>
  );
}
