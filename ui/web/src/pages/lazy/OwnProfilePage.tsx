// The signed-in user's own profile. The Email section moves the account to another address
// with codes mailed to the new and the current address; the rest of the profile arrives
// with the profile pages.
import { observer } from 'mobx-react-lite';
import { useState, type FormEvent } from 'react';
import { Trans, useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { currentLanguage } from '../../i18n/i18n';
import { appStore } from '../../state/appStore';

type Step = 'show' | 'request' | 'verify';

export function EmailSection({ userId, email, onChanged }: { userId: string; email: string; onChanged(email: string): void }) {
  const { t } = useTranslation('settings');
  const [step, setStep] = useState<Step>('show');
  const [newEmail, setNewEmail] = useState('');
  const [code, setCode] = useState('');
  const [currentCode, setCurrentCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const reset = () => {
    setStep('show');
    setNewEmail('');
    setCode('');
    setCurrentCode('');
    setError(null);
  };
  const send = async (e: FormEvent) => {
    e.preventDefault();
    const address = newEmail.trim();
    if (address === '') return setError(t('profile.email.enterAddress'));
    setBusy(true);
    setError(null);
    try {
      await invoke('request_email_change_otp', { userId, newEmail: address, lang: currentLanguage() });
      setStep('verify');
    } catch (err) {
      setError(errorMessage(err, t('profile.email.failed')));
    } finally {
      setBusy(false);
    }
  };
  const verify = async (e: FormEvent) => {
    e.preventDefault();
    if (code.trim() === '') return setError(t('profile.email.enterCode'));
    if (currentCode.trim() === '') return setError(t('profile.email.enterCurrentCode'));
    setBusy(true);
    setError(null);
    const address = newEmail.trim();
    try {
      await invoke('verify_email_change', {
        userId,
        newEmail: address,
        code: code.trim(),
        currentCode: currentCode.trim(),
        lang: currentLanguage(),
      });
      onChanged(address);
      reset();
    } catch (err) {
      setError(errorMessage(err, t('profile.email.failed')));
    } finally {
      setBusy(false);
    }
  };

  const errorLine = error !== null && <p className="error" data-testid="email-error">{error}</p>;
  if (step === 'show')
    return (
      <div className="group-field" data-testid="email-section">
        <input value={email} disabled aria-label={t('profile.email.heading')} />
        <Button variant="secondary" onClick={() => setStep('request')}>
          {t('profile.email.change')}
        </Button>
      </div>
    );
  if (step === 'request')
    return (
      <form className="group-field" data-testid="email-section" onSubmit={(e) => void send(e)}>
        <label>
          {t('profile.email.newEmail')}
          <input type="email" value={newEmail} autoFocus onChange={(e) => setNewEmail(e.target.value)} disabled={busy} />
        </label>
        {errorLine}
        <div className="row">
          <Button type="submit" variant="primary" loading={busy} loadingText={t('profile.email.sending')}>
            {t('profile.email.send')}
          </Button>
          <Button type="button" variant="ghost" disabled={busy} onClick={reset}>
            {t('profile.email.cancel')}
          </Button>
        </div>
      </form>
    );
  return (
    <form className="group-field" data-testid="email-section" onSubmit={(e) => void verify(e)}>
      <p>
        <Trans t={t} i18nKey="profile.email.sentNew" values={{ email: newEmail.trim() }} components={{ addr: <strong /> }} />
      </p>
      <input placeholder="000000" aria-label={t('profile.email.newCode')} value={code} onChange={(e) => setCode(e.target.value)} disabled={busy} />
      <p>
        <Trans t={t} i18nKey="profile.email.sentCurrent" values={{ email }} components={{ addr: <strong /> }} />
      </p>
      <input
        placeholder="000000"
        aria-label={t('profile.email.currentCode')}
        value={currentCode}
        onChange={(e) => setCurrentCode(e.target.value)}
        disabled={busy}
      />
      {errorLine}
      <div className="row">
        <Button type="submit" variant="primary" loading={busy} loadingText={t('profile.email.verifying')}>
          {t('profile.email.verify')}
        </Button>
        <Button
          type="button"
          variant="ghost"
          disabled={busy}
          onClick={() => {
            setStep('request');
            setCode('');
            setCurrentCode('');
            setError(null);
          }}
        >
          {t('profile.email.back')}
        </Button>
        <Button type="button" variant="ghost" disabled={busy} onClick={reset}>
          {t('profile.email.cancel')}
        </Button>
      </div>
    </form>
  );
}

function OwnProfilePage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const user = appStore.currentUser;
  return (
    <PageFrame title={title}>
      <div className="settings-page" data-testid="own-profile-page">
        <section className="settings-section" data-section="email">
          <h2>{t('profile.email.heading')}</h2>
          {user ? (
            <EmailSection
              userId={user.id}
              email={user.email}
              onChanged={(email) => appStore.setCurrentUser({ ...user, email })}
            />
          ) : null}
        </section>
        <section className="settings-section" data-section="profile">
          <h2>{t('profile.rest.heading')}</h2>
          <p className="muted">{t('notAvailable.body', { ns: 'common' })}</p>
        </section>
      </div>
    </PageFrame>
  );
}

export default observer(OwnProfilePage);
