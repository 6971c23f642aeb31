// Right after a device is linked it may ask to copy this device's message history. This is
// the place that question is answered: the request of that device, once the program lists
// one, as an approval card; then what became of it. While there is no such request, nothing.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { ErrorBlock } from '../auth/ErrorBlock';
import { invoke } from '../bridge/bridge';
import { Button } from '../components/Button';
import { errorMessage } from '../errors/describeError';
import { PinBoxes } from '../unlock/PinBoxes';
import { emptyPin, isFullPin, pinText } from '../unlock/pinEntry';
import {
  displayedPhase,
  type HistoryTransfer,
  listPendingHistoryRequests,
  type PendingHistoryRequest,
  pendingHistoryRequestsKey,
  requestOfLinkedDevice,
} from './requests';

type Outcome = { kind: 'approved'; transfer: HistoryTransfer } | { kind: 'declined' };

export function LinkedDeviceHistory({ deviceId, deviceName }: { deviceId: string | null; deviceName: string }) {
  const { t } = useTranslation('settings');
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  // Read again whenever a history-copy event marks the list stale, so a request filed after
  // the link shows up here without a reload.
  const pending = useQuery({ queryKey: pendingHistoryRequestsKey, queryFn: listPendingHistoryRequests, retry: false, staleTime: 0 });

  if (outcome?.kind === 'declined')
    return (
      <p data-testid="history-declined" className="form-hint">
        {t('historyTransfer.youDeclined')}
      </p>
    );
  if (outcome?.kind === 'approved') return <TransferStatus transfer={outcome.transfer} fallbackName={deviceName} />;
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

/** One pending request: who asks, when it was added, and approve (with this device's PIN when
 *  asked for) or decline. */
function HistoryApprovalCard({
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
  const [digits, setDigits] = useState(emptyPin);
  // After a failed approval the PIN is asked for, even when the request did not need one.
  const [pinAsked, setPinAsked] = useState(request.pin_required);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const device = request.requester_device_name || deviceName || t('historyTransfer.anotherDevice');
  const withoutRequest = () =>
    client.setQueryData<PendingHistoryRequest[]>(pendingHistoryRequestsKey, (list) => list?.filter((r) => r.transfer_id !== request.transfer_id));

  const approve = async () => {
    if (busy || (pinAsked && !isFullPin(digits))) return;
    setBusy(true);
    setError(null);
    try {
      const transfer = await invoke<HistoryTransfer>('approve_history_transfer', {
        transferId: request.transfer_id,
        pin: pinAsked ? pinText(digits) : null,
      });
      withoutRequest();
      onApproved(transfer);
    } catch (e) {
      setError(errorMessage(e, t('historyTransfer.approveFailed')));
      setDigits(emptyPin());
      setPinAsked(true);
      void client.invalidateQueries({ queryKey: pendingHistoryRequestsKey });
    } finally {
      setBusy(false);
    }
  };
  const decline = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await invoke('decline_history_transfer', { transferId: request.transfer_id });
      withoutRequest();
      onDeclined();
    } catch (e) {
      setError(errorMessage(e, t('historyTransfer.declineFailed')));
    } finally {
      setBusy(false);
    }
  };

  const added = request.requester_added_at ? new Date(request.requester_added_at) : null;
  return (
    <section className="history-card" data-testid="history-approval">
      <h3>{t('historyTransfer.wantsToCopy', { device })}</h3>
      {added && !Number.isNaN(added.getTime()) && <p className="form-hint">{t('historyTransfer.added', { time: added.toLocaleString() })}</p>}
      <p>{t('historyTransfer.readsAll')}</p>
      {pinAsked && (
        <div className="pin-field">
          <p>{t('historyTransfer.enterPin')}</p>
          <PinBoxes digits={digits} onChange={setDigits} disabled={busy} autoFocus={false} />
        </div>
      )}
      {error !== null && <ErrorBlock message={error} />}
      <div className="gate-actions">
        <Button variant="primary" loading={busy} disabled={pinAsked && !isFullPin(digits)} onClick={() => void approve()}>
          {t('historyTransfer.approve')}
        </Button>
        <Button variant="danger" disabled={busy} onClick={() => void decline()}>
          {t('historyTransfer.decline')}
        </Button>
      </div>
    </section>
  );
}

/** What became of an approved copy, in the words of its displayed phase. Nothing on this
 *  device drives the copy here, so a copy under way reads as waiting for the other side. */
function TransferStatus({ transfer, fallbackName }: { transfer: HistoryTransfer; fallbackName?: string }) {
  const { t } = useTranslation('settings');
  const device = transfer.peer_device_name || fallbackName || t('historyTransfer.anotherDevice');
  const phase = displayedPhase(transfer);
  const source = transfer.role === 'source';
  const count = transfer.rows_done;
  const [title, line]: [string, string | null] = (() => {
    switch (phase) {
      case 'waiting':
        return [t('historyTransfer.approveOn', { device }), t('historyTransfer.openThere')];
      case 'paused':
        return [t('historyTransfer.waitingFor', { device }), t('historyTransfer.keepOpen')];
      case 'done':
      case 'deferred':
        return [
          source ? t('historyTransfer.sent', { count, device }) : t('historyTransfer.copied', { count }),
          phase === 'deferred' && !source ? t('historyTransfer.deferred', { count: transfer.deferred_conversations }) : null,
        ];
      case 'declined':
        return [t('historyTransfer.declinedOn', { device }), t('historyTransfer.nothingCopied')];
      case 'cancelled':
        return [t('historyTransfer.cancelled'), null];
      case 'expired':
        return [t('historyTransfer.noAnswer', { device }), t('historyTransfer.mayNeedUpdate', { device })];
      case 'failed':
        return [source ? t('historyTransfer.sendFailed') : t('historyTransfer.copyFailed'), transfer.error ?? null];
    }
  })();
  const counted = phase === 'paused' || (phase === 'failed' && count > 0);
  return (
    <section className="history-card" data-testid="history-status" data-phase={phase}>
      <h3 className={phase === 'failed' ? 'danger' : undefined}>{title}</h3>
      {line !== null && <p>{line}</p>}
      {counted && (
        <p className="form-hint">
          {source ? t('historyTransfer.countSent', { count }) : t('historyTransfer.countCopied', { count })}
          {' · '}
          {t('historyTransfer.batches', { count: transfer.chunks_done })}
        </p>
      )}
    </section>
  );
}
