// Shown while the program says this version of the client is blocked.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { getVersion, invoke, relaunch, shellOpen } from '../bridge/bridge';
import { Button } from '../components/Button';
import { errorMessage } from '../errors/describeError';
import type { ClientPolicyStatus } from '../state/appStore';
import { DOWNLOAD_PAGE_URL, installAvailableUpdate, progressTracker, READ_ONLY_LOCATIONS } from './updateProgress';

interface ManagedInstall {
  display_name: string;
  update_command?: string | null;
}

type UpdateState = { kind: 'idle' } | { kind: 'running'; percent: number | null } | { kind: 'relaunching' } | { kind: 'failed'; detail: string };

export function ClientBlockedScreen({ status, onCheckAgain }: { status: ClientPolicyStatus; onCheckAgain: () => Promise<void> }) {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>(status.version ?? null);
  const [managed, setManaged] = useState<ManagedInstall | null>(null);
  const [update, setUpdate] = useState<UpdateState>({ kind: 'idle' });
  const [checking, setChecking] = useState(false);

  useEffect(() => {
    let cancelled = false;
    if (!status.version) getVersion().then((v) => !cancelled && setVersion(v), () => {});
    invoke<ManagedInstall | null>('detect_managed_install').then(
      (m) => !cancelled && setManaged(m ?? null),
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, [status.version]);

  const updateNow = async () => {
    setUpdate({ kind: 'running', percent: null });
    try {
      const location = await invoke<string | null>('detect_read_only_location').catch(() => null);
      if (location && (READ_ONLY_LOCATIONS as readonly string[]).includes(location))
        throw new Error(t(`clientBlocked.location.${location}`));
      await invoke('leave_voice_channel').catch(() => {});
      const progress = progressTracker();
      const found = await installAvailableUpdate((e) => {
        progress.take(e);
        setUpdate({ kind: 'running', percent: progress.percent() });
      });
      if (!found) throw new Error('');
      setUpdate({ kind: 'relaunching' });
      await relaunch();
    } catch (e) {
      console.error('[client-policy] update failed:', e);
      setUpdate({ kind: 'failed', detail: e instanceof Error ? e.message : errorMessage(e, '') });
    }
  };

  const installed = version ?? '?';
  const failed = update.kind === 'failed';
  return (
    <div className="gate-screen" data-testid="client-blocked">
      <div className="gate-card">
        <h1>{t('clientBlocked.title')}</h1>
        <p>{status.message || t('clientBlocked.message')}</p>
        <p className="muted machine">
          {status.minimum
            ? t('clientBlocked.installedRequired', { version: installed, minimum: status.minimum })
            : t('clientBlocked.installed', { version: installed })}
        </p>
        {managed && (
          <>
            <p>{t('clientBlocked.managed', { source: managed.display_name })}</p>
            {managed.update_command && <code className="gate-command">{managed.update_command}</code>}
          </>
        )}
        {update.kind === 'running' && (
          <p className="muted">
            <span className="spinner" aria-hidden /> {t('update.downloading')}
            {update.percent !== null && ` ${update.percent}%`}
          </p>
        )}
        {update.kind === 'relaunching' && <p className="muted">{t('update.relaunching')}</p>}
        {failed && (
          <p className="gate-error" role="alert">
            {t('clientBlocked.failed')}
            {update.detail && <span className="machine"> {update.detail}</span>}
          </p>
        )}
        <div className="gate-actions">
          {!managed && !failed && (
            <Button variant="primary" loading={update.kind === 'running' || update.kind === 'relaunching'} onClick={() => void updateNow()}>
              {t('clientBlocked.updateNow')}
            </Button>
          )}
          {(failed || (managed && !managed.update_command)) && (
            <Button variant="primary" onClick={() => void shellOpen(DOWNLOAD_PAGE_URL).catch((e) => console.warn('[client-policy] open failed', e))}>
              {t('clientBlocked.download')}
            </Button>
          )}
          <Button
            variant="secondary"
            loading={checking}
            onClick={async () => {
              setChecking(true);
              await onCheckAgain();
              setChecking(false);
            }}
          >
            {t('clientBlocked.checkAgain')}
          </Button>
        </div>
      </div>
    </div>
  );
}
