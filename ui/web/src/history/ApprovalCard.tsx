// One pending request on the device asked: who asks, when it was added, and approve (with this
// device's PIN when asked for) or decline. An approved copy is run from here at once, since
// this device is the one that sends.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { ErrorBlock } from '../auth/ErrorBlock';
import { invoke } from '../bridge/bridge';
import { Button } from '../components/Button';
import { errorMessage } from '../errors/describeError';
import { PinBoxes } from '../unlock/PinBoxes';
import { emptyPin, isFullPin, pinText } from '../unlock/pinEntry';
import { localDateTime } from './deviceTime';
import { pendingHistoryRequestsKey, type HistoryTransfer, type PendingHistoryRequest } from './requests';
import { storeTransfer, useHistoryRunners } from './runners';

export function HistoryApprovalCard({
  request,
  deviceName,
  onApproved,
  onDeclined,
}: {
  request: PendingHistoryRequest;
  deviceName?: string;
  onApproved(transfer: HistoryTransfer): void;
  onDeclined(): void;
}) {
  const { t } = useTranslation('settings');
  const client = useQueryClient();
  const runners = useHistoryRunners();
  const [digits, setDigits] = useState(emptyPin);
  // After a failed approval the PIN is asked for, even when the request did not need one.
  const [pinAsked, setPinAsked] = useState(request.pin_required);
  const [busy, setBusy] = useState<'approve' | 'decline' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const device = request.requester_device_name || deviceName || t('historyTransfer.anotherDevice');
  const withoutRequest = () =>
    client.setQueryData<PendingHistoryRequest[]>(pendingHistoryRequestsKey, (list) => list?.filter((r) => r.transfer_id !== request.transfer_id));

  const approve = async () => {
    if (busy || (pinAsked && !isFullPin(digits))) return;
    setBusy('approve');
    setError(null);
    try {
      const transfer = await invoke<HistoryTransfer>('approve_history_transfer', {
        transferId: request.transfer_id,
        pin: pinAsked ? pinText(digits) : null,
      });
      storeTransfer(client, transfer);
      withoutRequest();
      void runners.start(transfer.transfer_id);
      onApproved(transfer);
    } catch (e) {
      setError(errorMessage(e, t('historyTransfer.approveFailed')));
      setDigits(emptyPin());
      setPinAsked(true);
      void client.invalidateQueries({ queryKey: pendingHistoryRequestsKey });
    } finally {
      setBusy(null);
    }
  };
  const decline = async () => {
    if (busy) return;
    setBusy('decline');
    setError(null);
    try {
      await invoke('decline_history_transfer', { transferId: request.transfer_id });
      withoutRequest();
      onDeclined();
    } catch (e) {
      setError(errorMessage(e, t('historyTransfer.declineFailed')));
    } finally {
      setBusy(null);
    }
  };

  const added = localDateTime(request.requester_added_at);
  return (
    <section className="history-card" data-testid="history-approval" data-transfer={request.transfer_id}>
      <h3>{t('historyTransfer.wantsToCopy', { device })}</h3>
      {added && <p className="form-hint">{t('historyTransfer.added', { time: added })}</p>}
      <p>{t('historyTransfer.readsAll')}</p>
      {pinAsked && (
        <div className="pin-field">
          <p>{t('historyTransfer.enterPin')}</p>
          <PinBoxes digits={digits} onChange={setDigits} disabled={busy !== null} autoFocus={false} />
        </div>
      )}
      {error !== null && <ErrorBlock message={error} />}
      <div className="gate-actions">
        <Button variant="primary" loading={busy === 'approve'} disabled={busy !== null || (pinAsked && !isFullPin(digits))} onClick={() => void approve()}>
          {t('historyTransfer.approve')}
        </Button>
        <Button variant="danger" loading={busy === 'decline'} disabled={busy !== null} onClick={() => void decline()}>
          {t('historyTransfer.decline')}
        </Button>
      </div>
    </section>
  );
}
