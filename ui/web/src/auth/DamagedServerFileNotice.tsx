// The notice on the sign-in screen after a start that found the file naming the chosen
// server damaged. The program then runs on Venlox's own service; without a word here the
// user would meet a sign-in for the wrong server and could lose track of their own. The
// notice says what happened, where the damaged file is kept, and how to get the server back.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { relaunch, writeClipboardText } from '../bridge/bridge';
import { Button } from '../components/Button';
import { useFlash } from './useFlash';

export interface DamagedServerFile {
  /** Where the damaged file is now (moved aside, or still in place when that failed). */
  kept_as: string;
  /** Why it could not be used, as the program worded it. */
  problem: string;
}

/** The damaged-file record of a `get_server` answer, or null when the answer has none. */
export function damagedServerFileFrom(answer: unknown): DamagedServerFile | null {
  if (!answer || typeof answer !== 'object') return null;
  const damaged = (answer as { damaged_server_file?: unknown }).damaged_server_file;
  if (!damaged || typeof damaged !== 'object') return null;
  const { kept_as, problem } = damaged as { kept_as?: unknown; problem?: unknown };
  if (typeof kept_as !== 'string' || kept_as === '') return null;
  return { kept_as, problem: typeof problem === 'string' ? problem : '' };
}

export function DamagedServerFileNotice({ damaged }: { damaged: DamagedServerFile }) {
  const { t } = useTranslation('auth');
  const [copied, flashCopied] = useFlash(2000);
  const [restarting, setRestarting] = useState(false);
  const [restartFailed, setRestartFailed] = useState(false);

  const copyLocation = async () => {
    try {
      await writeClipboardText(damaged.kept_as);
      flashCopied();
    } catch (e) {
      console.warn('[server-file] copying the location failed:', e);
    }
  };
  const restart = async () => {
    setRestarting(true);
    setRestartFailed(false);
    try {
      await relaunch();
    } catch (e) {
      console.error('[server-file] restart failed:', e);
      setRestartFailed(true);
      setRestarting(false);
    }
  };

  return (
    <section className="server-file-notice" role="alert" data-testid="damaged-server-file">
      <h3>{t('serverFile.title')}</h3>
      <p>{t('serverFile.explain')}</p>
      {damaged.problem !== '' && <p className="muted">{t('serverFile.problem', { problem: damaged.problem })}</p>}
      <p>{t('serverFile.keptAt')}</p>
      <code className="server-file-path">{damaged.kept_as}</code>
      <p>{t('serverFile.wayForward')}</p>
      <div className="gate-actions">
        <Button type="button" variant="secondary" size="sm" onClick={() => void copyLocation()}>
          {copied ? t('serverFile.copied') : t('serverFile.copyLocation')}
        </Button>
        <Button type="button" variant="primary" size="sm" loading={restarting} loadingText={t('serverFile.restarting')} onClick={() => void restart()}>
          {t('serverFile.restart')}
        </Button>
      </div>
      {restartFailed && <p className="danger">{t('serverFile.restartFailed')}</p>}
    </section>
  );
}
