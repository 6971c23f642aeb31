// The message-history part of the Security page: requests waiting here, copies under way on
// either side, and the way to ask another device.
import { useNavigate } from '@tanstack/react-router';
import { useTranslation } from 'react-i18next';

import { Button } from '../components/Button';
import { useHistoryTransfers, usePendingHistoryRequests } from './queries';
import { isActive } from './requests';
import { countLine, deviceOf } from './StatusCard';

export function HistorySection() {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const pending = usePendingHistoryRequests().data ?? [];
  const active = (useHistoryTransfers().data ?? []).filter(isActive);
  const view = (to: string) => () => void navigate({ to });
  return (
    <>
      <p>{t('historyTransfer.sectionIntro')}</p>
      {pending.map((r) => (
        <div key={r.transfer_id} className="history-row" data-testid="history-request-row">
          <span>{t('historyTransfer.wantsToCopy', { device: r.requester_device_name || t('historyTransfer.anotherDevice') })}</span>
          <Button variant="secondary" size="sm" onClick={view(`/security/history-transfer/${r.transfer_id}`)}>
            {t('historyTransfer.view')}
          </Button>
        </div>
      ))}
      {active.map((x) => {
        const device = deviceOf(t, x);
        const receiving = x.role === 'receiver';
        return (
          <div key={x.transfer_id} className="history-row" data-testid="history-transfer-row">
            <span>
              {receiving ? t('historyTransfer.copyingFromShort', { device }) : t('historyTransfer.sendingToShort', { device })}
              <span className="muted"> {countLine(t, x)}</span>
            </span>
            <Button variant="secondary" size="sm" onClick={view(receiving ? '/security/copy-history' : `/security/history-transfer/${x.transfer_id}`)}>
              {t('historyTransfer.view')}
            </Button>
          </div>
        );
      })}
      <Button variant="secondary" onClick={view('/security/copy-history')}>
        {t('historyTransfer.copyFromAnother')}
      </Button>
    </>
  );
}
