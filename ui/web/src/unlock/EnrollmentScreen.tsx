// The new device's enrollment: ask a signed-in device for approval, show the verification
// code with its countdown while the wait runs, then report enrolled, or show a rejection, an
// expiry or an error. Recovery with the Secret Key is not part of this build yet.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { DotBackdrop } from '../backdrop/DotBackdrop';
import { invoke } from '../bridge/bridge';
import { Button } from '../components/Button';
import { errorMessage } from '../errors/describeError';
import { GateScreen } from '../shell/GateScreen';
import { asksToSignInAgain, countdownText, secondsLeft } from './enrollmentCode';
import { SecretKeyRecovery } from './SecretKeyRecovery';

interface EnrollmentStart {
  request_id: string;
  verification_code: string;
  expires_at: string;
}

type Phase =
  | { kind: 'choose' }
  | { kind: 'awaiting'; start: EnrollmentStart }
  | { kind: 'secret-key' }
  | { kind: 'rejected' }
  | { kind: 'expired' }
  | { kind: 'error'; message: string };

function Countdown({ expiresAt }: { expiresAt: string }) {
  const { t } = useTranslation('auth');
  const [left, setLeft] = useState(() => secondsLeft(expiresAt));
  useEffect(() => {
    const timer = setInterval(() => setLeft(secondsLeft(expiresAt)), 1000);
    return () => clearInterval(timer);
  }, [expiresAt]);
  return (
    <p className="enrollment-wait" data-testid="enrollment-countdown">
      <span className="spinner" aria-hidden />{' '}
      {left > 0 ? t('enrollment.waiting', { time: countdownText(left) }) : t('enrollment.waitingExpired')}
    </p>
  );
}

/**
 * Asking a signed-in device for approval and waiting for its answer; a device that came in
 * through a link asks at once.
 */
function useEnrollmentRequest(userId: string, linked: boolean, onEnrolled: (wantsHistory: boolean) => void) {
  const { t } = useTranslation('auth');
  const [phase, setPhase] = useState<Phase>({ kind: 'choose' });
  const [starting, setStarting] = useState(false);
  // Answers of a wait that was cancelled, or of a closed screen, change nothing.
  const generation = useRef(0);
  useEffect(() => () => void (generation.current += 1), []);

  const wait = (start: EnrollmentStart) => {
    const mine = ++generation.current;
    invoke<{ status: string }>('await_enrollment_approval', { requestId: start.request_id })
      .then((answer) => {
        if (generation.current !== mine) return;
        if (answer.status === 'approved') onEnrolled(true);
        else if (answer.status === 'rejected') setPhase({ kind: 'rejected' });
        else if (answer.status === 'expired') setPhase({ kind: 'expired' });
      })
      .catch((e) => {
        console.error('[enrollment] await_enrollment_approval failed:', e);
        if (generation.current === mine) setPhase({ kind: 'expired' });
      });
  };

  const start = async () => {
    if (starting) return;
    setStarting(true);
    try {
      const started = await invoke<EnrollmentStart>('start_device_enrollment', { userId });
      setPhase({ kind: 'awaiting', start: started });
      wait(started);
    } catch (e) {
      setPhase({ kind: 'error', message: errorMessage(e, t('enrollment.startFailed')) });
    } finally {
      setStarting(false);
    }
  };

  const startedLinked = useRef(false);
  useEffect(() => {
    if (linked && !startedLinked.current) {
      startedLinked.current = true;
      void start();
    }
  });

  const backToChoose = () => {
    generation.current += 1;
    setPhase({ kind: 'choose' });
  };
  return { phase, setPhase, starting, start, backToChoose };
}

export function EnrollmentScreen({
  userId,
  email = '',
  linked,
  onEnrolled,
  onReset = () => {},
  onCancel,
}: {
  userId: string;
  /** The account's address, which an identity reset asks to be typed again. */
  email?: string;
  linked: boolean;
  onEnrolled(wantsHistory: boolean): void;
  /** The new Secret Key after an identity reset, to be shown and saved. */
  onReset?(newSecretKey: string): void;
  onCancel(): void;
}) {
  const { t } = useTranslation('auth');
  const { phase, setPhase, starting, start, backToChoose } = useEnrollmentRequest(userId, linked, onEnrolled);
  const signInAsSomeoneElse = (
    <Button type="button" variant="ghost" onClick={onCancel}>
      {t('enrollment.someoneElse')}
    </Button>
  );

  const body = (() => {
    switch (phase.kind) {
      case 'choose':
        return (
          <>
            <Button type="button" variant="primary" loading={starting} loadingText={t('enrollment.requesting')} onClick={() => void start()}>
              {t('enrollment.approveFromDevice')}
            </Button>
            <p className="muted">{t('enrollment.approveHint')}</p>
            <hr />
            <Button type="button" variant="secondary" onClick={() => setPhase({ kind: 'secret-key' })}>
              {t('enrollment.useSecretKey')}
            </Button>
            <p className="muted">{t('enrollment.secretKeyHint')}</p>
            <Button type="button" variant="ghost" onClick={onCancel}>
              {t('recovery.cancel')}
            </Button>
          </>
        );
      case 'awaiting':
        return linked ? (
          <>
            <h2>{t('enrollment.linkedHeading')}</h2>
            <p>{t('enrollment.linkedLine')}</p>
            <span className="spinner" aria-hidden />
            <Button type="button" variant="ghost" onClick={onCancel}>
              {t('enrollment.cancel')}
            </Button>
          </>
        ) : (
          <>
            <p>{t('enrollment.openOtherDevice')}</p>
            <div className="enrollment-code" data-testid="enrollment-code">
              {phase.start.verification_code}
            </div>
            <Countdown expiresAt={phase.start.expires_at} />
            <Button type="button" variant="ghost" onClick={backToChoose}>
              {t('enrollment.cancel')}
            </Button>
          </>
        );
      case 'secret-key':
        return (
          <SecretKeyRecovery
            userId={userId}
            email={email}
            onRecovered={() => onEnrolled(false)}
            onReset={onReset}
            onBack={backToChoose}
          />
        );
      case 'rejected':
      case 'expired':
        return (
          <>
            <h2 className={phase.kind === 'rejected' ? 'danger' : undefined}>{t(`enrollment.${phase.kind}Heading`)}</h2>
            <p>{t(`enrollment.${phase.kind}Line`)}</p>
            <Button type="button" variant="primary" onClick={backToChoose}>
              {t('enrollment.tryAgain')}
            </Button>
            {signInAsSomeoneElse}
          </>
        );
      case 'error':
        return (
          <>
            <h2 className="danger">{t('enrollment.errorHeading')}</h2>
            <p data-testid="enrollment-error">{phase.message}</p>
            {asksToSignInAgain(phase.message) ? (
              <Button type="button" variant="primary" onClick={onCancel}>
                {t('enrollment.signInAgain')}
              </Button>
            ) : (
              <Button type="button" variant="primary" onClick={backToChoose}>
                {t('enrollment.tryAgain')}
              </Button>
            )}
            {signInAsSomeoneElse}
          </>
        );
    }
  })();

  return (
    <GateScreen title={t('recovery.heading')} backdrop={<DotBackdrop opacity={0.35} />} className="auth-card" testId="enrollment-screen">
      <span className="tag">{t('recovery.badge')}</span>
      {body}
    </GateScreen>
  );
}
