// The export of what this device holds, shared by the security page (a full-width button,
// everything) and a conversation's settings (an icon with one truncated line, that
// conversation alone): the save dialog, the archive written by the program, what it holds and
// what it could not copy, and the download of the attachments this device does not have.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { dialogSave, invoke } from '../bridge/bridge';
import { errorMessage } from '../errors/describeError';
import { Button } from './Button';
import { Icon } from './Icon';

export interface ExportResult {
  path: string;
  messages: number;
  conversations: number;
  bytes: number;
  attachments: number;
  attachments_written: number;
  attachments_missing: unknown[];
  files_dir: string;
}

export interface FetchResult {
  fetched: number;
  failed: unknown[];
}

/** A byte count in binary units with one decimal: "512 B", "1.5 KiB", "2.0 MiB". */
export function binarySize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

/** "venlox-archive-YYYY-MM-DD" for the UTC day of `now`. */
export function archiveStem(now: Date): string {
  return `venlox-archive-${now.toISOString().slice(0, 10)}`;
}

type Props = {
  /** The conversation to export; null for everything this device holds. */
  conversationId: string | null;
  /** The proposed file name without its ".json". */
  stem: string;
  form: 'full' | 'icon';
};

export function ExportButton({ conversationId, stem, form }: Props) {
  const { t } = useTranslation('settings');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<ExportResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  const [fetched, setFetched] = useState<FetchResult | null>(null);
  const [fetchError, setFetchError] = useState<string | null>(null);

  // While the save dialog is open the button takes no press: a second one would open a second dialog.
  const [choosing, setChoosing] = useState(false);

  const start = async () => {
    if (choosing || busy) return;
    setResult(null);
    setError(null);
    setFetched(null);
    setFetchError(null);
    let path: string | null;
    setChoosing(true);
    try {
      path = await dialogSave({ defaultPath: `${stem}.json`, filters: [{ name: 'JSON', extensions: ['json'] }] });
    } catch (e) {
      setError(errorMessage(e, t('export.failed')));
      return;
    } finally {
      setChoosing(false);
    }
    if (!path) return;
    setBusy(true);
    try {
      setResult(await invoke<ExportResult>('export_archive', { path, conversationId }));
    } catch (e) {
      setError(errorMessage(e, t('export.failed')));
    } finally {
      setBusy(false);
    }
  };

  const download = async (done: ExportResult) => {
    setFetching(true);
    setFetchError(null);
    try {
      setFetched(
        await invoke<FetchResult>('fetch_export_attachments', { filesDir: done.files_dir, attachments: done.attachments_missing }),
      );
    } catch (e) {
      setFetchError(errorMessage(e, t('export.downloadFailed')));
    } finally {
      setFetching(false);
    }
  };

  const saved = result
    ? t('export.saved', {
        messages: t('export.messages', { count: result.messages }),
        conversations: t('export.conversations', { count: result.conversations }),
        size: binarySize(result.bytes),
        path: result.path,
      })
    : null;
  const files =
    result && result.attachments > 0
      ? [
          t('export.copied', { count: result.attachments_written }),
          t('export.notOnDevice', { count: result.attachments_missing.length }),
        ].join(' · ')
      : null;
  const fetchedLine = fetched
    ? t('export.downloaded', { count: fetched.fetched }) +
      (fetched.failed.length > 0 ? t('export.downloadFailures', { count: fetched.failed.length }) : '')
    : null;
  const missing = result ? result.attachments_missing.length : 0;

  const downloadPart =
    result && missing > 0 && !fetched ? (
      <div className="export-download" data-testid="export-download">
        <p className="muted">{t('export.missingNote')}</p>
        <Button variant="secondary" size={form === 'icon' ? 'sm' : 'md'} loading={fetching} loadingText={t('export.downloading')} onClick={() => void download(result)}>
          {t('export.download', { count: missing })}
        </Button>
      </div>
    ) : null;

  if (form === 'icon') {
    const line = error ?? fetchError ?? fetchedLine ?? (saved ? [saved, files].filter(Boolean).join(' · ') : null);
    return (
      <div className="export-icon-form" data-testid="export-conversation">
        <Button variant="ghost" size="sm" aria-label={t('export.iconLabel')} title={t('export.iconButton')} disabled={choosing} loading={busy} loadingText={t('export.busy')} onClick={() => void start()}>
          <Icon name="download" /> {t('export.iconButton')}
        </Button>
        {line && (
          <span className={`export-line${error || fetchError ? ' error' : ''}`} title={line} data-testid="export-result">
            {line}
          </span>
        )}
        {downloadPart}
      </div>
    );
  }

  return (
    <div className="export-full-form">
      <Button variant="secondary" className="full-width" disabled={choosing} loading={busy} loadingText={t('export.busy')} onClick={() => void start()} data-testid="export-everything">
        {t('export.button')}
      </Button>
      {error && (
        <p className="error" data-testid="export-error">
          {error}
        </p>
      )}
      {saved && <p data-testid="export-result">{saved}</p>}
      {files && <p className="muted" data-testid="export-files">{files}</p>}
      {downloadPart}
      {fetchedLine && <p data-testid="export-fetched">{fetchedLine}</p>}
      {fetchError && (
        <p className="error" data-testid="export-fetch-error">
          {fetchError}
        </p>
      )}
    </div>
  );
}
