// The sending device's page for one request: the approval card while the request waits, then
// what became of the copy; a request that is gone says so.
import { useNavigate, useParams } from '@tanstack/react-router';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { HistoryApprovalCard } from '../../history/ApprovalCard';
import { useHistoryTransfers, usePendingHistoryRequests } from '../../history/queries';
import { TransferStatusCard } from '../../history/StatusCard';

/** A closing word about the request and the one way on from it. */
function Closing({ testId, text, action, variant, onAction }: { testId: string; text: string; action: string; variant: 'primary' | 'secondary'; onAction(): void }) {
  return (
    <section className="history-card" data-testid={testId}>
      <p>{text}</p>
      <div className="gate-actions">
        <Button variant={variant} onClick={onAction}>
          {action}
        </Button>
      </div>
    </section>
  );
}

export function HistoryTransferApproval({ transferId }: { transferId: string }) {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const [declined, setDeclined] = useState(false);
  const pending = usePendingHistoryRequests();
  const transfers = useHistoryTransfers();
  const toSecurity = () => void navigate({ to: '/security' });

  if (declined)
    return <Closing testId="history-declined" text={t('historyTransfer.youDeclined')} action={t('historyTransfer.done')} variant="primary" onAction={toSecurity} />;
  const request = pending.data?.find((r) => r.transfer_id === transferId);
  if (request) return <HistoryApprovalCard request={request} onApproved={() => {}} onDeclined={() => setDeclined(true)} />;
  const transfer = transfers.data?.find((x) => x.transfer_id === transferId && x.state !== 'awaiting_approval');
  if (transfer) return <TransferStatusCard transfer={transfer} onDone={toSecurity} />;
  if (pending.isPending || transfers.isPending) return <span className="spinner" aria-hidden data-testid="history-loading" />;
  return (
    <Closing testId="history-gone" text={t('historyTransfer.noLongerOpen')} action={t('historyTransfer.backToSecurity')} variant="secondary" onAction={toSecurity} />
  );
}

export default function HistoryTransferApprovalPage() {
  const { t } = useTranslation('settings');
  const { transferId } = useParams({ strict: false }) as { transferId: string };
  return (
    <PageFrame title={t('historyTransfer.approvalPageTitle')}>
      <div className="settings-page" data-testid="history-approval-page">
        <HistoryTransferApproval key={transferId} transferId={transferId} />
      </div>
    </PageFrame>
  );
}
