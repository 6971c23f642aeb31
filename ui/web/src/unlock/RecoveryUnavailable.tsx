// Stands where the enrollment screen (approval from another device, Secret Key recovery,
// account reset) goes: this build cannot enroll a device yet, and says so plainly.
import { useTranslation } from 'react-i18next';

import { DotBackdrop } from '../backdrop/DotBackdrop';
import { Button } from '../components/Button';
import { GateScreen } from '../shell/GateScreen';

export function RecoveryUnavailable({ onBack, onCancel }: { onBack?: () => void; onCancel(): void }) {
  const { t } = useTranslation('auth');
  return (
    <GateScreen
      title={t('recovery.heading')}
      backdrop={<DotBackdrop opacity={0.35} />}
      className="auth-card"
      testId="recovery-unavailable"
    >
      <span className="tag">{t('recovery.badge')}</span>
      <p data-testid="not-available">{t('common:notAvailable.body')}</p>
      <div className="gate-actions">
        {onBack && (
          <Button type="button" variant="secondary" onClick={onBack}>
            {t('recovery.back')}
          </Button>
        )}
        <Button type="button" variant="ghost" onClick={onCancel}>
          {t('recovery.cancel')}
        </Button>
      </div>
    </GateScreen>
  );
}
