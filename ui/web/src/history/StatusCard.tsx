// One copy as its devices see it: what it is doing in plain words, how far it got, and the one
// thing to do about it (resume, ask again, cancel, done). Only one button action runs at a time.
import { useQueryClient } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { ErrorBlock } from '../auth/ErrorBlock';
import { invoke } from '../bridge/bridge';
import { Button } from '../components/Button';
import { displayedPhase, historyTransfersKey, isTerminal, offeredAction, progressPercent, type DisplayedPhase, type HistoryTransfer } from './requests';
import { useHistoryRunners } from './runners';

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** The card's title and the line under it, for a copy shown in `phase`. */
export function statusTexts(t: Translate, transfer: HistoryTransfer, phase: DisplayedPhase, device: string): [string, string | null] {
  const source = transfer.role === 'source';
  const count = transfer.rows_done;
  switch (phase) {
    case 'waiting':
      return [t('historyTransfer.approveOn', { device }), t('historyTransfer.openThere')];
    case 'transferring':
      return [source ? t('historyTransfer.sendingTo', { device }) : t('historyTransfer.copyingFrom', { device }), null];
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
}

/** "460 messages copied · 12 batches", or the sending side's words. */
export function countLine(t: Translate, transfer: HistoryTransfer): string {
  const count = transfer.rows_done;
  const rows = transfer.role === 'source' ? t('historyTransfer.countSent', { count }) : t('historyTransfer.countCopied', { count });
  return `${rows} · ${t('historyTransfer.batches', { count: transfer.chunks_done })}`;
}

export const deviceOf = (t: Translate, transfer: HistoryTransfer, fallbackName?: string) =>
  transfer.peer_device_name || fallbackName || t('historyTransfer.anotherDevice');

export const TransferStatusCard = observer(function TransferStatusCard({
  transfer,
  fallbackName,
  onDone,
  onRetried,
}: {
  transfer: HistoryTransfer;
  fallbackName?: string;
  onDone?(): void;
  onRetried?(transfer: HistoryTransfer): void;
}) {
  const { t } = useTranslation('settings');
  const client = useQueryClient();
  const runners = useHistoryRunners();
  const [busy, setBusy] = useState<'action' | 'cancel' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const running = runners.isRunning(transfer.transfer_id);
  const phase = displayedPhase(transfer, running);
  const action = offeredAction(transfer, running);
  const terminal = isTerminal(transfer.state);
  const [title, line] = statusTexts(t, transfer, phase, deviceOf(t, transfer, fallbackName));
  const percent = phase === 'transferring' ? progressPercent(transfer) : null;
  const spinning = phase === 'waiting' || (phase === 'transferring' && percent === null);
  const counted = phase === 'transferring' || phase === 'paused' || (phase === 'failed' && transfer.rows_done > 0);

  // The card's failures read the same whatever the program said; the reason goes to the log.
  const once = async (kind: 'action' | 'cancel', work: () => Promise<void>, failure: string) => {
    if (busy) return;
    setBusy(kind);
    setError(null);
    try {
      await work();
    } catch (e) {
      console.warn(`[history] ${kind === 'cancel' ? 'cancelling' : 'asking again'} failed:`, e);
      setError(failure);
    } finally {
      setBusy(null);
    }
  };
  const act = () =>
    once(
      'action',
      async () => {
        if (action === 'resume') {
          void runners.start(transfer.transfer_id);
          return;
        }
        const fresh = await runners.request(transfer.peer_device_id, transfer.via);
        onRetried?.(fresh);
      },
      t('historyTransfer.askFailed'),
    );
  const cancel = () =>
    once(
      'cancel',
      async () => {
        await invoke('cancel_history_transfer', { transferId: transfer.transfer_id });
        client.setQueryData<HistoryTransfer[]>(historyTransfersKey, (list) =>
          list?.map((x) => (x.transfer_id === transfer.transfer_id ? { ...x, state: 'cancelled' } : x)),
        );
      },
      t('historyTransfer.cancelFailed'),
    );

  return (
    <section className="history-card" data-testid="history-status" data-phase={phase} data-transfer={transfer.transfer_id}>
      <h3 className={phase === 'failed' ? 'danger' : undefined}>{title}</h3>
      {line !== null && <p>{line}</p>}
      {spinning && <span className="spinner" aria-hidden data-testid="history-spinner" />}
      {percent !== null && (
        <div className="history-progress">
          <progress max={100} value={percent} aria-label={t('historyTransfer.progress')} />
          <span className="muted">{percent} %</span>
        </div>
      )}
      {counted && (
        <p className="form-hint" data-testid="history-count">
          {countLine(t, transfer)}
        </p>
      )}
      {error !== null && <ErrorBlock message={error} />}
      <div className="gate-actions">
        {action && (
          <Button variant="primary" loading={busy === 'action'} disabled={busy !== null} onClick={() => void act()}>
            {action === 'resume' ? t('historyTransfer.resume') : t('historyTransfer.tryAgain')}
          </Button>
        )}
        {terminal && onDone && (
          <Button variant={action ? 'ghost' : 'primary'} disabled={busy !== null} onClick={onDone}>
            {t('historyTransfer.done')}
          </Button>
        )}
        {!terminal && (
          <Button variant="ghost" loading={busy === 'cancel'} disabled={busy !== null} onClick={() => void cancel()}>
            {t('historyTransfer.cancel')}
          </Button>
        )}
      </div>
    </section>
  );
});
