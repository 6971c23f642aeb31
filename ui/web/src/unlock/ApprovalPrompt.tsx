// Shown over the signed-in application while a new device of the account waits for
// approval: the user types the code the new device shows, then approves or rejects.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Trans } from '../i18n/Trans';
import { invoke } from '../bridge/bridge';
import { Button } from '../components/Button';
import { errorMessage } from '../errors/describeError';
import { CODE_LENGTH, filterCode, shortDeviceId } from './enrollmentCode';

export function ApprovalPrompt({
  requestId,
  newDeviceId,
  onResolved,
}: {
  requestId: string;
  newDeviceId: string;
  onResolved(): void;
}) {
  const { t } = useTranslation('auth');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState<'approve' | 'reject' | null>(null);
  const [error, setError] = useState<string | null>(null);

  const decide = async (kind: 'approve' | 'reject') => {
    setBusy(kind);
    setError(null);
    try {
      if (kind === 'approve') await invoke('approve_device_enrollment', { requestId, verificationCode: code });
      else await invoke('reject_device_enrollment', { requestId });
      onResolved();
    } catch (e) {
      setError(errorMessage(e, t(kind === 'approve' ? 'approval.approveFailed' : 'approval.rejectFailed')));
      if (kind === 'approve') setCode('');
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="approval-overlay" role="dialog" aria-modal="true" data-testid="approval-prompt">
      <div className="gate-card">
        <span className="tag warning">{t('approval.badge')}</span>
        <h1>{t('approval.heading')}</h1>
        <p>
          <Trans t={t} i18nKey="approval.claim" values={{ deviceId: shortDeviceId(newDeviceId) }} components={{ code: <code /> }} />
        </p>
        <p className="muted">{t('approval.warning')}</p>
        <label className="field">
          <span>{t('approval.codeLabel')}</span>
          <input
            className="enrollment-code-input"
            value={code}
            placeholder={'·'.repeat(CODE_LENGTH)}
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => setCode(filterCode(e.target.value))}
            data-testid="approval-code"
          />
          <small className="muted">{t('approval.codeHint', { count: CODE_LENGTH })}</small>
        </label>
        {error && (
          <p className="error" data-testid="approval-error">
            {error}
          </p>
        )}
        <div className="gate-actions">
          <Button
            type="button"
            variant="primary"
            loading={busy === 'approve'}
            loadingText={t('approval.approving')}
            disabled={code.length !== CODE_LENGTH || busy !== null}
            onClick={() => void decide('approve')}
          >
            {t('approval.approve')}
          </Button>
          <Button type="button" variant="danger" disabled={busy !== null} onClick={() => void decide('reject')}>
            {t('approval.reject')}
          </Button>
        </div>
      </div>
    </div>
  );
}
