// The one-time notice that this device's keys went to the key file because the desktop keyring
// refused to store them: the keyring looked usable, so without a word the user would believe
// their keys are in it. It says what the key file means and stays until it is dismissed.
import { useTranslation } from 'react-i18next';

import { Button } from '../components/Button';
import { useDismissKeyStoreFallback, useKeyStore } from './keyStore';

export function KeyStoreFallbackNotice() {
  const { t } = useTranslation('settings');
  const fallback = useKeyStore().data?.fallback ?? null;
  const dismiss = useDismissKeyStoreFallback();
  if (!fallback) return null;
  return (
    <section className="keystore-fallback-notice" role="alert" data-testid="keystore-fallback">
      <h3>{t('keystoreFallback.title')}</h3>
      <p>{t('keystoreFallback.body')}</p>
      {fallback.refusal !== '' && <p className="muted">{t('keystoreFallback.refusal', { refusal: fallback.refusal })}</p>}
      <Button variant="secondary" size="sm" onClick={dismiss}>
        {t('keystoreFallback.dismiss')}
      </Button>
    </section>
  );
}
