// Behind "Forgot PIN? Recover with Secret Key": the Secret Key restores the account identity
// on this device (a new PIN follows), or a user who lost it resets the identity.
import { useTranslation } from 'react-i18next';

import { DotBackdrop } from '../backdrop/DotBackdrop';
import { Button } from '../components/Button';
import { GateScreen } from '../shell/GateScreen';
import { SecretKeyRecovery, type SecretKeyRecoveryProps } from './SecretKeyRecovery';

export function RecoveryScreen({ onCancel, ...recovery }: SecretKeyRecoveryProps & { onCancel(): void }) {
  const { t } = useTranslation('auth');
  return (
    <GateScreen
      title={t('recovery.heading')}
      backdrop={<DotBackdrop opacity={0.35} />}
      className="auth-card"
      testId="recovery-screen"
    >
      <span className="tag">{t('recovery.badge')}</span>
      <SecretKeyRecovery {...recovery} />
      <div className="gate-actions">
        <Button type="button" variant="ghost" onClick={onCancel}>
          {t('recovery.cancel')}
        </Button>
      </div>
    </GateScreen>
  );
}
