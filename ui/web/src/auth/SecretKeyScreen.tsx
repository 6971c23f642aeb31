// The Secret Key of a new account, shown once: a warning, the key with its Emergency Kit,
// then a confirm step that only lets the user on after pasting the key back.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Trans } from '../i18n/Trans';
import { listenSafe } from '../bridge/bridge';
import { Button } from '../components/Button';
import { SteadyLabel } from '../components/SteadyLabel';
import { GateScreen } from '../shell/GateScreen';
import { downloadText, emergencyKitFileName, emergencyKitText } from './emergencyKit';
import { SECRET_KEY_PLACEHOLDER, secretKeyMatches } from './secretKey';
import { useFlash } from './useFlash';

export const FLASH_MS = 2000;

export interface SecretKeyScreenProps {
  secretKey: string;
  email: string;
  onConfirmed(): void;
}

type Step = 'warn' | 'show' | 'confirm';

export function SecretKeyScreen({ secretKey, email, onConfirmed }: SecretKeyScreenProps) {
  const { t } = useTranslation('auth');
  const [step, setStep] = useState<Step>('warn');
  const [typed, setTyped] = useState('');
  const [copied, flashCopied] = useFlash(FLASH_MS);
  // Where the window saved the kit (it asks with its save dialog), or why it could not.
  const [kit, setKit] = useState<{ path?: string; error?: string } | null>(null);
  useEffect(
    () =>
      listenSafe<{ saved?: boolean; path?: string | null; error?: string }>('download:done', (done) => {
        if (done?.saved && done.path) setKit({ path: done.path });
        else if (done?.error) setKit({ error: done.error });
      }),
    [],
  );

  const downloadKit = () => {
    const now = new Date();
    setKit(null);
    try {
      downloadText(emergencyKitFileName(email, now), emergencyKitText(secretKey, now));
    } catch (e) {
      console.error('[auth] Emergency Kit download failed:', e);
      setKit({ error: String(e) });
    }
  };

  const copyKey = async () => {
    try {
      await navigator.clipboard.writeText(secretKey);
      flashCopied();
    } catch (e) {
      console.warn('[auth] copying the Secret Key failed:', e);
    }
  };

  if (step === 'warn')
    return (
      <GateScreen title={<span className="danger">{t('secretKey.warnHeading')}</span>} className="auth-card" testId="secret-key-screen">
        <p>
          <Trans t={t} i18nKey="secretKey.warnWhat" components={{ strong: <strong /> }} />
        </p>
        <p>
          <Trans t={t} i18nKey="secretKey.warnOnce" components={{ emph: <em /> }} />
        </p>
        <p>{t('secretKey.warnPrepare')}</p>
        <Button variant="primary" onClick={() => setStep('show')}>
          {t('secretKey.understand')}
        </Button>
      </GateScreen>
    );

  if (step === 'show')
    return (
      <GateScreen title={t('secretKey.showHeading')} body={t('secretKey.showSubtitle')} className="auth-card" testId="secret-key-screen">
        <code className="secret-key-box" data-testid="secret-key">
          {secretKey}
        </code>
        <div className="gate-actions">
          <Button variant="secondary" onClick={downloadKit}>
            {t('secretKey.download')}
          </Button>
          <Button variant="ghost" onClick={() => void copyKey()}>
            <SteadyLabel labels={[t('secretKey.copy'), t('secretKey.copied')]} shown={copied ? 1 : 0} />
          </Button>
        </div>
        {/* The note of a save has its room kept, so nothing on the card moves when it comes. */}
        <div className="kit-note">
          {kit?.path && (
            <p className="muted kit-saved" role="status" data-testid="kit-saved">
              {t('secretKey.savedTo', { path: kit.path })}
            </p>
          )}
          {kit?.error && (
            <p className="danger" role="alert">
              {t('secretKey.saveFailed', { reason: kit.error })}
            </p>
          )}
        </div>
        <Button variant="primary" onClick={() => setStep('confirm')}>
          {t('secretKey.saved')}
        </Button>
      </GateScreen>
    );

  const matches = secretKeyMatches(typed, secretKey);
  return (
    <GateScreen title={t('secretKey.confirmHeading')} body={t('secretKey.confirmSubtitle')} className="auth-card" testId="secret-key-screen">
      <form
        className="auth-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (matches) onConfirmed();
        }}
      >
        <label className="auth-field">
          <span>{t('secretKey.fieldLabel')}</span>
          <input
            type="text"
            className="machine"
            value={typed}
            placeholder={SECRET_KEY_PLACEHOLDER}
            autoFocus
            spellCheck={false}
            autoComplete="off"
            onChange={(e) => setTyped(e.target.value)}
          />
        </label>
        <Button type="submit" variant="primary" disabled={!matches}>
          {t('secretKey.confirm')}
        </Button>
      </form>
      <Button variant="ghost" size="sm" onClick={() => setStep('show')}>
        {t('secretKey.showAgain')}
      </Button>
    </GateScreen>
  );
}
