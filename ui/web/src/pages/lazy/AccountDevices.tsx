// The account's devices with revocation after a typed confirmation, and the deletion of
// the whole account behind the word DELETE.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Trans } from '../../i18n/Trans';
import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { errorMessage } from '../../errors/describeError';
import { appStore } from '../../state/appStore';
import { shortDeviceId } from '../../unlock/enrollmentCode';
import { eventTime } from '../securityEvents';

export interface UserDevice {
  device_id: string;
  device_name: string | null;
  created_at: string | null;
  last_seen: string | null;
  is_current: boolean;
}

/** The name a device is shown and confirmed by: its own name, else the short form of its id. */
export const deviceDisplayName = (device: UserDevice) => device.device_name || shortDeviceId(device.device_id);

export const DELETE_WORD = 'DELETE';

export function DevicesSection({ userId }: { userId: string }) {
  const { t } = useTranslation('settings');
  const qc = useQueryClient();
  const [devices, setDevices] = useState<UserDevice[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<UserDevice | null>(null);
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [revokeError, setRevokeError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);

  const load = useCallback(async () => {
    try {
      setDevices(await invoke<UserDevice[]>('list_user_devices', { userId }));
      setLoadError(null);
    } catch (e) {
      setDevices([]);
      setLoadError(errorMessage(e, t('security.devices.loadFailed')));
    }
  }, [userId, t]);
  useEffect(() => void load(), [load]);
  useEffect(() => {
    if (confirming) field.current?.focus();
  }, [confirming]);

  const cancel = () => {
    setConfirming(null);
    setTyped('');
    setRevokeError(null);
  };
  const revoke = async (device: UserDevice) => {
    setBusy(true);
    setRevokeError(null);
    try {
      await invoke('revoke_device', { userId, deviceId: device.device_id });
      cancel();
      void qc.invalidateQueries({ queryKey: ['security-events'] });
      await load();
    } catch (e) {
      setRevokeError(errorMessage(e, t('security.devices.revokeFailed')));
    } finally {
      setBusy(false);
    }
  };

  if (confirming) {
    const name = deviceDisplayName(confirming);
    return (
      <div className="device-revoke-confirm" data-testid="device-revoke-confirm">
        <p>
          <Trans t={t} i18nKey="security.devices.confirm" values={{ device: name }} components={{ name: <strong /> }} />
        </p>
        <label>
          {t('security.devices.typeToConfirm', { device: name })}
          <input ref={field} value={typed} onChange={(e) => setTyped(e.target.value)} disabled={busy} />
        </label>
        {revokeError !== null && <p className="error">{revokeError}</p>}
        <div className="row">
          <Button
            variant="danger"
            disabled={typed !== name}
            loading={busy}
            loadingText={t('security.devices.revoking')}
            onClick={() => void revoke(confirming)}
          >
            {t('security.devices.revokeDevice')}
          </Button>
          <Button variant="ghost" disabled={busy} onClick={cancel}>
            {t('security.devices.cancel')}
          </Button>
        </div>
      </div>
    );
  }
  return (
    <>
      <p>{t('security.devices.description')}</p>
      {loadError !== null && <p className="error">{loadError}</p>}
      {devices === null ? (
        <p className="muted">{t('security.devices.loading')}</p>
      ) : devices.length === 0 ? (
        <p className="muted">{t('security.devices.none')}</p>
      ) : (
        <ul className="device-list" data-testid="device-list">
          {devices.map((device) => (
            <li key={device.device_id} className="device-row" data-current={device.is_current || undefined}>
              <strong>{deviceDisplayName(device)}</strong>
              {device.is_current && <span className="muted"> · {t('security.devices.thisDevice')}</span>}
              {device.last_seen && (
                <span className="muted"> {t('security.devices.lastSeen', { time: eventTime(device.last_seen) })}</span>
              )}
              {!device.is_current && (
                <Button variant="danger" size="sm" onClick={() => setConfirming(device)}>
                  {t('security.devices.revoke')}
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

export function DangerZone({ userId, onDeleted }: { userId: string; onDeleted: () => void }) {
  const { t } = useTranslation('settings');
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke('delete_account', { userId });
      appStore.logout();
      onDeleted();
    } catch (e) {
      setError(errorMessage(e, t('security.danger.failed')));
      setBusy(false);
    }
  };
  return (
    <div className="danger-zone" data-testid="danger-zone">
      <p>{t('security.danger.description')}</p>
      <label>
        {t('security.danger.typeToConfirm', { word: DELETE_WORD })}
        <input value={typed} placeholder={DELETE_WORD} onChange={(e) => setTyped(e.target.value)} disabled={busy} />
      </label>
      <Button
        variant="danger"
        className="full-width"
        disabled={typed !== DELETE_WORD}
        loading={busy}
        loadingText={t('security.danger.deleting')}
        onClick={() => void remove()}
      >
        {t('security.danger.delete')}
      </Button>
      {error !== null && <p className="error">{error}</p>}
    </div>
  );
}
