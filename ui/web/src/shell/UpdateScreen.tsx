// The update screen: leave voice, check, download with progress, install and relaunch.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { check, invoke, relaunch, shellOpen } from '../bridge/bridge';
import { Button } from '../components/Button';
import { errorMessage } from '../errors/describeError';
import { TitleBar } from '../layout/TitleBar';
import { DOWNLOAD_PAGE_URL, isReadOnlyFailure, progressTracker, READ_ONLY_LOCATIONS, type UpdateEvent } from './updateProgress';

type Step =
  | { kind: 'preparing' }
  | { kind: 'checking' }
  | { kind: 'downloading'; percent: number | null }
  | { kind: 'installing'; percent: number | null }
  | { kind: 'relaunching'; percent: number | null }
  | { kind: 'error'; text: string };

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function UpdateScreen({ onContinue }: { onContinue: () => void }) {
  const { t } = useTranslation();
  const [step, setStep] = useState<Step>({ kind: 'preparing' });
  const alive = useRef(true);

  const run = useCallback(async () => {
    const show = (s: Step) => alive.current && setStep(s);
    try {
      show({ kind: 'preparing' });
      await invoke('leave_voice_channel').catch((e) => console.warn('[update] leave_voice_channel failed', e));
      await pause(300);
      const location = await invoke<string | null>('detect_read_only_location').catch(() => null);
      if (location && (READ_ONLY_LOCATIONS as readonly string[]).includes(location))
        throw new Error(t(`clientBlocked.location.${location}`));
      show({ kind: 'checking' });
      const update = await check();
      if (!update) {
        if (alive.current) onContinue();
        return;
      }
      show({ kind: 'downloading', percent: null });
      const progress = progressTracker();
      await update.downloadAndInstall((raw) => {
        const e = raw as UpdateEvent;
        progress.take(e);
        if (e.event === 'Finished') show({ kind: 'installing', percent: progress.percent() });
        else show({ kind: 'downloading', percent: progress.percent() });
      });
      show({ kind: 'relaunching', percent: progress.percent() });
      await relaunch();
    } catch (e) {
      console.error('[update] Auto-update failed:', e);
      const text = errorMessage(e, '');
      show({ kind: 'error', text: isReadOnlyFailure(text) ? t('update.readOnly') : t('update.failed', { error: text }) });
    }
  }, [onContinue, t]);

  useEffect(() => {
    alive.current = true;
    void run();
    return () => {
      alive.current = false;
    };
  }, [run]);

  const line =
    step.kind === 'preparing'
      ? t('update.preparing')
      : step.kind === 'checking'
        ? t('update.checking')
        : step.kind === 'downloading'
          ? `${t('update.downloading')}${step.percent !== null ? ` ${step.percent}%` : ''}`
          : step.kind === 'installing'
            ? t('update.installing')
            : step.kind === 'relaunching'
              ? t('update.relaunching')
              : null;

  return (
    <div className="app-frame">
      <TitleBar />
      {/* The download's last percentage stays readable while it installs and relaunches: the
          install may end in the same task as the last chunk, so no drawing shows it otherwise. */}
      <div
        className="gate-screen"
        data-testid="update-screen"
        data-percent={'percent' in step ? (step.percent ?? undefined) : undefined}
      >
        <div className="gate-card">
          <h1>{t('update.title')}</h1>
          {line && (
            <p>
              <span className="spinner" aria-hidden /> {line}
            </p>
          )}
          {step.kind === 'error' && (
            <>
              <p className="gate-error" role="alert">
                {step.text}
              </p>
              <div className="gate-actions">
                <Button variant="primary" onClick={() => void run()}>
                  {t('update.tryAgain')}
                </Button>
                <Button variant="secondary" onClick={() => void shellOpen(DOWNLOAD_PAGE_URL).catch((e) => console.warn('[update] open failed', e))}>
                  {t('clientBlocked.download')}
                </Button>
                <Button variant="ghost" onClick={onContinue}>
                  {t('update.continueWithout')}
                </Button>
              </div>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
