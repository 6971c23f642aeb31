// The devices this one could copy from, in the order they are offered, one radio option each;
// a device too old to send is listed but cannot be chosen.
import { useTranslation } from 'react-i18next';

import { localDateTime } from './deviceTime';
import { isUsableSource, orderSources, type HistorySourceDevice } from './requests';

/** The first usable device in offered order: the picker's default choice. */
export const defaultSourceId = (sources: readonly HistorySourceDevice[]) => orderSources(sources).find(isUsableSource)?.device_id ?? null;

export function SourcePicker({
  sources,
  chosen,
  onChoose,
  disabled = false,
}: {
  sources: readonly HistorySourceDevice[];
  chosen: string | null;
  onChoose(deviceId: string): void;
  disabled?: boolean;
}) {
  const { t } = useTranslation('settings');
  const detail = (s: HistorySourceDevice) => {
    if (!isUsableSource(s)) return t('historyTransfer.needsUpdate');
    if (s.online) return t('historyTransfer.online');
    const at = localDateTime(s.last_active_at);
    return at ? t('historyTransfer.lastActive', { time: at }) : t('historyTransfer.notSeen');
  };
  return (
    <div className="history-sources" role="radiogroup" aria-label={t('historyTransfer.pickerLabel')} data-testid="history-sources">
      {orderSources(sources).map((s) => (
        <label key={s.device_id} className="history-source" data-device={s.device_id}>
          <input
            type="radio"
            name="history-source"
            checked={chosen === s.device_id}
            disabled={disabled || !isUsableSource(s)}
            onChange={() => onChoose(s.device_id)}
          />
          <span>
            <strong>{s.device_name || t('historyTransfer.anotherDevice')}</strong>
            <span className="muted"> {detail(s)}</span>
          </span>
        </label>
      ))}
    </div>
  );
}
