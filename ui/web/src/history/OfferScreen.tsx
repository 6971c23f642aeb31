// The question a newly enrolled device is asked before it enters the program: copy the
// message history from another device of the account, or not now. Once asked, the copy's
// card follows it here; the copy goes on in the background whichever way the user goes on.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { ErrorBlock } from '../auth/ErrorBlock';
import { DotBackdrop } from '../backdrop/DotBackdrop';
import { Button } from '../components/Button';
import { GateScreen } from '../shell/GateScreen';
import { useHistoryTransfers } from './queries';
import { isTerminal, isUsableSource, preferredSource, type HistorySourceDevice, type HistoryTransfer } from './requests';
import { useHistoryRunners } from './runners';
import { defaultSourceId, SourcePicker } from './SourcePicker';
import { TransferStatusCard } from './StatusCard';

export function HistoryOfferScreen({ sources, onContinue }: { sources: readonly HistorySourceDevice[]; onContinue(): void }) {
  const { t } = useTranslation('settings');
  const runners = useHistoryRunners();
  const preferred = preferredSource(sources);
  const [chosenCopy, setChosenCopy] = useState<HistoryTransfer | null>(null);
  const [picked, setPicked] = useState<string | null>(() => (preferred ? null : defaultSourceId(sources)));
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const transfers = useHistoryTransfers(chosenCopy !== null);
  const backdrop = <DotBackdrop opacity={0.35} />;

  if (chosenCopy) {
    const copy = transfers.data?.find((x) => x.transfer_id === chosenCopy.transfer_id) ?? chosenCopy;
    const ended = isTerminal(copy.state);
    return (
      <GateScreen backdrop={backdrop} testId="history-offer">
        <TransferStatusCard transfer={copy} onRetried={setChosenCopy} />
        {!ended && <p className="muted">{t('historyTransfer.carriesOn')}</p>}
        <div className="gate-actions">
          <Button variant={ended ? 'primary' : 'secondary'} onClick={onContinue}>
            {t('historyTransfer.continue')}
          </Button>
        </div>
      </GateScreen>
    );
  }

  const sourceId = preferred?.device_id ?? picked;
  const usable = sources.some((s) => s.device_id === sourceId && isUsableSource(s));
  const ask = async () => {
    if (asking || !sourceId || !usable) return;
    setAsking(true);
    setError(null);
    try {
      setChosenCopy(await runners.request(sourceId, 'link'));
    } catch (e) {
      console.warn('[history] request_history_transfer failed:', e);
      setError(t('historyTransfer.askFailed'));
    } finally {
      setAsking(false);
    }
  };
  const title = preferred
    ? t('historyTransfer.offerTitle', { device: preferred.device_name || t('historyTransfer.anotherDevice') })
    : t('historyTransfer.offerTitleAnother');
  return (
    <GateScreen title={title} backdrop={backdrop} testId="history-offer">
      {!preferred && <SourcePicker sources={sources} chosen={picked} onChoose={setPicked} disabled={asking} />}
      <p>{t('historyTransfer.offerBody')}</p>
      {error !== null && <ErrorBlock message={error} />}
      <div className="gate-actions">
        <Button variant="primary" loading={asking} disabled={!usable} onClick={() => void ask()}>
          {t('historyTransfer.copyHistory')}
        </Button>
        <Button variant="ghost" disabled={asking} onClick={onContinue}>
          {t('historyTransfer.notNow')}
        </Button>
      </div>
    </GateScreen>
  );
}
