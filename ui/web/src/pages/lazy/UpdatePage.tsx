// The update page: the running version, whether a newer release is offered (or, for a copy a
// package manager looks after, its own update command), the install that hands over to the
// update screen, and the notes of the newest release.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { getVersion, invoke } from '../../bridge/bridge';
import { runningVersionKey } from '../../shell/runningVersion';
import { isBuilt } from '../../bridge/transport';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { appStore } from '../../state/appStore';
import { ReleaseNotesView } from './releaseNotesMarkup';

interface ManagedInstall {
  kind: string;
  display_name: string;
  update_command: string;
}
interface UpdateSummary {
  version: string;
  currentVersion: string;
}
interface ReleaseNotes {
  version: string;
  notes: string;
}

export default function UpdatePage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const [installing, setInstalling] = useState(false);
  const version = useQuery({ queryKey: runningVersionKey, queryFn: () => getVersion(), retry: false });
  const managed = useQuery({
    queryKey: ['managed-install'],
    queryFn: () => invoke<ManagedInstall | null>('detect_managed_install').catch(() => null),
    retry: false,
  });
  const update = useQuery({
    queryKey: ['update-check'],
    queryFn: () => invoke<UpdateSummary | null>('check_for_update'),
    retry: false,
    enabled: isBuilt('check_for_update'),
  });
  const notes = useQuery({
    queryKey: ['release-notes'],
    queryFn: () => invoke<ReleaseNotes | null>('get_latest_release_notes'),
    retry: false,
    enabled: isBuilt('get_latest_release_notes'),
  });
  const recheck = () => {
    void update.refetch();
    void notes.refetch();
  };
  const install = async () => {
    setInstalling(true);
    try {
      await invoke('mark_update_required');
      // The gate shows the update screen while the mark stands.
      appStore.setUpdateRequired(true);
    } catch (e) {
      console.warn('[update] mark_update_required failed', e);
      setInstalling(false);
    }
  };
  const found = update.data ?? null;
  return (
    <PageFrame title={title}>
      <div className="settings-page" data-testid="update-page">
        {version.data && <p data-testid="update-version">{t('updatePage.version', { version: version.data })}</p>}
        {update.isFetching ? (
          <p className="muted" data-testid="update-status">
            <span className="spinner" aria-hidden /> {t('updatePage.checking')}
          </p>
        ) : update.isError ? (
          <p className="error" role="alert" data-testid="update-status">
            {t('updatePage.checkFailed', { error: errorMessage(update.error, '') })}
          </p>
        ) : found ? (
          <p data-testid="update-status">
            <strong>{t('updatePage.available', { version: found.version })}</strong>
          </p>
        ) : update.isSuccess ? (
          <p data-testid="update-status">{t('updatePage.upToDate')}</p>
        ) : null}
        {found && managed.data && (
          <p className="muted" data-testid="update-managed">
            {t('updatePage.managed', { name: managed.data.display_name })} <code>{managed.data.update_command}</code>
          </p>
        )}
        <div className="row">
          <Button type="button" variant="secondary" onClick={recheck} disabled={update.isFetching} data-testid="update-check">
            {t('updatePage.check')}
          </Button>
          {found && !managed.data && (
            <Button type="button" variant="primary" loading={installing} onClick={() => void install()} data-testid="update-install">
              {t('updatePage.install')}
            </Button>
          )}
        </div>
        {notes.data && notes.data.notes && (
          <section data-testid="update-notes">
            <h2>{t('updatePage.whatsNew', { version: notes.data.version })}</h2>
            <ReleaseNotesView notes={notes.data.notes} />
          </section>
        )}
      </div>
    </PageFrame>
  );
}
