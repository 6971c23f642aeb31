// Right after a device is linked it may ask to copy this device's message history. This is
// the place that question is answered: the request of that device, once the program lists
// one, as an approval card; then what became of it. While there is no such request, nothing.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { HistoryApprovalCard } from './ApprovalCard';
import { usePendingHistoryRequests, useHistoryTransfers } from './queries';
import { requestOfLinkedDevice, type HistoryTransfer } from './requests';
import { TransferStatusCard } from './StatusCard';

type Outcome = { kind: 'approved'; transfer: HistoryTransfer } | { kind: 'declined' };

export function LinkedDeviceHistory({ deviceId, deviceName }: { deviceId: string | null; deviceName: string }) {
  const { t } = useTranslation('settings');
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const pending = usePendingHistoryRequests();
  const transfers = useHistoryTransfers(outcome?.kind === 'approved');

  if (outcome?.kind === 'declined')
    return (
      <p data-testid="history-declined" className="form-hint">
        {t('historyTransfer.youDeclined')}
      </p>
    );
  if (outcome?.kind === 'approved') {
    // The runner keeps the list's entry current; the approval's answer stands in until then.
    const current = transfers.data?.find((x) => x.transfer_id === outcome.transfer.transfer_id) ?? outcome.transfer;
    return <TransferStatusCard transfer={current} fallbackName={deviceName} />;
  }
  const request = requestOfLinkedDevice(pending.data ?? [], deviceId);
  if (!request) return null;
  return (
    <HistoryApprovalCard
      request={request}
      deviceName={deviceName}
      onApproved={(transfer) => setOutcome({ kind: 'approved', transfer })}
      onDeclined={() => setOutcome({ kind: 'declined' })}
    />
  );
}
