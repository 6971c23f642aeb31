// This device's log: a preview of its newest part, the copy button the sign-in screens
// use (trimmed the same way), and a download of the whole log to a file the user picks.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { trimDiagnostics } from '../../auth/diagnostics';
import { dialogSave, invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { CopyDiagnosticsButton } from '../../components/CopyDiagnosticsButton';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';

/** "venlox-diagnostics-YYYYMMDD-HHMM.txt" in UTC. */
export function diagnosticsFileName(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  const stamp = `${now.getUTCFullYear()}${two(now.getUTCMonth() + 1)}${two(now.getUTCDate())}-${two(now.getUTCHours())}${two(now.getUTCMinutes())}`;
  return `venlox-diagnostics-${stamp}.txt`;
}

type DownloadState = 'idle' | 'busy' | 'done' | 'failed';

export default function DiagnosticsPage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const log = useQuery({ queryKey: ['diagnostics'], queryFn: () => invoke<string>('get_diagnostics'), retry: false });
  const [download, setDownload] = useState<DownloadState>('idle');
  const save = async () => {
    setDownload('busy');
    try {
      const path = await dialogSave({ defaultPath: diagnosticsFileName(new Date()), filters: [{ name: 'Text', extensions: ['txt'] }] });
      if (!path) return setDownload('idle');
      await invoke('save_diagnostics', { path });
      setDownload('done');
    } catch (e) {
      console.warn('[diagnostics] download failed:', e);
      setDownload('failed');
    }
  };
  const text = log.data === undefined ? null : String(log.data ?? '');
  const preview = text === null ? null : trimDiagnostics(text);
  return (
    <PageFrame title={title}>
      <div className="settings-page" data-testid="diagnostics-page">
        <p>{t('diagnostics.intro')}</p>
        <p className="muted">{t('diagnostics.privacy')}</p>
        <div className="row">
          <CopyDiagnosticsButton small />
          <Button type="button" variant="secondary" loading={download === 'busy'} onClick={() => void save()} data-testid="download-diagnostics">
            {download === 'done' ? t('diagnostics.downloaded') : download === 'failed' ? t('diagnostics.downloadFailed') : t('diagnostics.download')}
          </Button>
        </div>
        {log.isError ? (
          <p className="error" data-testid="diagnostics-error">
            {errorMessage(log.error, t('diagnostics.loadFailed'))}
          </p>
        ) : preview === null ? (
          <p className="muted">{t('loading', { ns: 'common' })}</p>
        ) : (
          <>
            {preview !== text && <p className="muted" data-testid="diagnostics-trimmed">{t('diagnostics.trimmed')}</p>}
            <pre className="diagnostics-preview" data-testid="diagnostics-preview" style={{ maxHeight: '24rem', overflow: 'auto' }}>
              {preview}
            </pre>
          </>
        )}
      </div>
    </PageFrame>
  );
}
