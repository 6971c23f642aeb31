// The receiving device's copy page: the copy under way, when there is one, else the devices
// to copy from and the ask.
import { useNavigate } from '@tanstack/react-router';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { ErrorBlock } from '../../auth/ErrorBlock';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { useHistorySources, useHistoryTransfers } from '../../history/queries';
import { isTerminal, isUsableSource, type HistoryTransfer } from '../../history/requests';
import { useHistoryRunners } from '../../history/runners';
import { defaultSourceId, SourcePicker } from '../../history/SourcePicker';
import { TransferStatusCard } from '../../history/StatusCard';

/** The copy the page opens on: the newest receiving one that has not ended. */
export function openReceivingCopy(list: readonly HistoryTransfer[]): string | null {
  const open = list.filter((t) => t.role === 'receiver' && !isTerminal(t.state));
  open.sort((a, b) => (Date.parse(b.updated_at) || 0) - (Date.parse(a.updated_at) || 0));
  return open[0]?.transfer_id ?? null;
}

export default function CopyHistoryPage() {
  const { t } = useTranslation('settings');
  const runners = useHistoryRunners();
  const navigate = useNavigate();
  const title = t('historyTransfer.copyPageTitle');
  const transfers = useHistoryTransfers();
  const [selected, setSelected] = useState<string | null>(null);
  const picked = useRef(false);
  useEffect(() => {
    if (picked.current || !transfers.data) return;
    picked.current = true;
    setSelected(openReceivingCopy(transfers.data));
  }, [transfers.data]);

  const sources = useHistorySources(selected === null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const [askError, setAskError] = useState<string | null>(null);
  const choice = chosen ?? (sources.data ? defaultSourceId(sources.data) : null);
  const usableChoice = sources.data?.some((s) => s.device_id === choice && isUsableSource(s)) === true;

  const ask = async () => {
    if (asking || !choice || !usableChoice) return;
    setAsking(true);
    setAskError(null);
    try {
      const transfer = await runners.request(choice, 'sibling');
      setSelected(transfer.transfer_id);
    } catch (e) {
      console.warn('[history] request_history_transfer failed:', e);
      setAskError(t('historyTransfer.askFailed'));
    } finally {
      setAsking(false);
    }
  };

  if (selected !== null) {
    const transfer = transfers.data?.find((x) => x.transfer_id === selected);
    return (
      <PageFrame title={title}>
        <div className="settings-page" data-testid="copy-history-page">
          {transfer ? (
            <TransferStatusCard transfer={transfer} onDone={() => setSelected(null)} onRetried={(fresh) => setSelected(fresh.transfer_id)} />
          ) : (
            <span className="spinner" aria-hidden data-testid="history-loading" />
          )}
        </div>
      </PageFrame>
    );
  }

  const footer = (
    <>
      <Button variant="ghost" onClick={() => void navigate({ to: '/security' })}>
        {t('historyTransfer.cancel')}
      </Button>
      <Button variant="primary" loading={asking} disabled={!usableChoice} onClick={() => void ask()}>
        {t('historyTransfer.copyHistory')}
      </Button>
    </>
  );
  return (
    <PageFrame title={title} footer={footer}>
      <div className="settings-page" data-testid="copy-history-page">
        {sources.isPending || transfers.isPending ? (
          <span className="spinner" aria-hidden data-testid="history-loading" />
        ) : (
          <section className="history-card" data-testid="history-ask">
            <h3>{t('historyTransfer.copyFromAnother')}</h3>
            <p>{t('historyTransfer.pickDevice')}</p>
            {sources.isError && <ErrorBlock message={errorMessage(sources.error, t('historyTransfer.devicesFailed'))} />}
            {sources.data?.length === 0 && <p className="muted">{t('historyTransfer.noDevices')}</p>}
            {sources.data && sources.data.length > 0 && <SourcePicker sources={sources.data} chosen={choice} onChoose={setChosen} disabled={asking} />}
            {askError !== null && <ErrorBlock message={askError} />}
          </section>
        )}
      </div>
    </PageFrame>
  );
}
