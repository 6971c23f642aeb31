// The gate: decides which full-window screen is shown (start-up checks, sign-in, PIN,
// update, ready) and moves between phases. Its state groups and flows are the hooks of
// useGateSteps.ts; the screen for each phase is chosen by the steps below.
import { useQueryClient } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import { invoke, setTrayCloseToTray, setTrayEnabled } from '../bridge/bridge';
import type { DamagedServerFile } from '../auth/DamagedServerFileNotice';
import { DotBackdrop } from '../backdrop/DotBackdrop';
import { Button } from '../components/Button';
import { usePreferences } from '../prefs/usePreferences';
import { appStore, type ClientPolicyStatus, type User } from '../state/appStore';
import { PinCreateScreen } from '../unlock/PinCreateScreen';
import { PinEntryScreen } from '../unlock/PinEntryScreen';
import { applyPreferences } from './applyPreferences';
import { GateContext, type GateActions } from './gateContext';
import { GateScreen } from './GateScreen';
import { useLaterGateScreens } from './gateScreens';
import { LATER_SCREEN_PHASES } from './gateSession';
import { retireEarlyPinPage } from './earlyPinPage';
import {
  useDebugHook,
  useDeviceRevokedStep,
  useEnterReady,
  useGateActions,
  useGateCore,
  useGateListeners,
  useKeyringFailure,
  usePhaseUpkeep,
  useReadyRouter,
  useReloadKnownAccounts,
  useSessionCheck,
  useSignOutAndLock,
  type GateCore,
  type ReadyInterface,
  type SessionCheck,
} from './useGateSteps';

export type { Phase } from './gateSession';
export { applyPreferences } from './applyPreferences';

/**
 * Shown instead of the sign-in or PIN pages while the account's keys sit in a keychain that
 * cannot be reached: going on would set the device up anew beside its real keys.
 */
function KeyringUnavailableScreen({ failure, onRetry }: { failure: string; onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <GateScreen testId="keyring-unavailable" title={t('gate.keyringTitle')} backdrop={<DotBackdrop opacity={0.2} speed={0.2} />}>
      <p role="alert">{failure}</p>
      <div className="gate-actions">
        <Button variant="primary" onClick={onRetry}>
          {t('gate.tryAgain')}
        </Button>
      </div>
    </GateScreen>
  );
}

/** Keeps the program's side of the preferences (tray, media revocation) and the look in step. */
function PreferenceEffects({ userId }: { userId: string }) {
  const { preferences } = usePreferences();
  useEffect(() => {
    if (!preferences) return;
    applyPreferences(userId, preferences);
    setTrayCloseToTray(preferences.close_to_tray).catch((e) => console.warn('[tray] close-to-tray failed', e));
    // The tray icon is a menu-bar choice on macOS only; elsewhere the tray always shows.
    if (document.documentElement.dataset.platform === 'macos')
      setTrayEnabled(preferences.menubar_icon).catch((e) => console.warn('[tray] set enabled failed', e));
    invoke('set_revoke_media_on_exit', { enabled: preferences.revoke_media_on_exit }).catch((e) =>
      console.warn('[prefs] set_revoke_media_on_exit failed', e),
    );
  }, [userId, preferences]);
  return null;
}

function SignOutQuestion({ onChoose, onCancel }: { onChoose: (deleteData: boolean) => Promise<void>; onCancel: () => void }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState<null | 'delete' | 'keep'>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && !busy && onCancel();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [busy, onCancel]);
  const choose = async (deleteData: boolean) => {
    setBusy(deleteData ? 'delete' : 'keep');
    await onChoose(deleteData);
  };
  return (
    <GateScreen title={t('signOut.title')} body={t('signOut.question')} backdrop={<DotBackdrop opacity={0.2} speed={0.2} />}>
      <div className="gate-actions">
        <Button variant="danger" loading={busy === 'delete'} disabled={busy !== null} onClick={() => void choose(true)}>
          {t('signOut.delete')}
        </Button>
        <Button variant="secondary" loading={busy === 'keep'} disabled={busy !== null} onClick={() => void choose(false)}>
          {t('signOut.keep')}
        </Button>
        <Button variant="ghost" disabled={busy !== null} onClick={onCancel}>
          {t('signOut.cancel')}
        </Button>
      </div>
    </GateScreen>
  );
}

/** What the screen steps below read: the gate's state, its flows and the screens' module. */
interface GateView {
  t: TFunction;
  core: GateCore;
  actions: GateActions;
  later: ReturnType<typeof useLaterGateScreens>;
  sessionCheck: SessionCheck;
  signOut: (deleteData: boolean) => Promise<void>;
  stillOnPinAfterChecks: () => Promise<boolean>;
  keyringFailure: string | null;
  damagedServerFile: DamagedServerFile | null;
  router: ReturnType<typeof useReadyRouter>;
  readyInterface: ReadyInterface | null;
  signedInUser: User | null;
}

/** A blocked client or a required update stands before every other screen. */
function blockedOrUpdateScreen({ later, core, sessionCheck }: GateView, loadingLine: ReactNode) {
  const { phaseRef, setPhase } = core;
  if (!later) return loadingLine;
  if (appStore.clientBlocked)
    return (
      <later.ClientBlockedScreen
        status={appStore.clientBlocked}
        onCheckAgain={() =>
          invoke<ClientPolicyStatus>('check_client_policy', { force: true }).then(
            (s) => {
              if (s?.blocked) appStore.setClientBlocked(s);
              else {
                appStore.setClientBlocked(null);
                if (phaseRef.current === 'initializing') void sessionCheck();
              }
            },
            (e) => console.error('[client-policy] re-check failed:', e),
          )
        }
      />
    );
  return (
    <later.UpdateScreen
      onContinue={async () => {
        await invoke('clear_update_required').catch((e) => console.error('clear_update_required failed', e));
        appStore.setUpdateRequired(false);
        if (phaseRef.current === 'update-required') {
          setPhase('initializing');
          void sessionCheck({ skipUpdate: true });
        }
      }}
    />
  );
}

/** The screens of the gate's own chunk: the start, the keyring, signing out, the PIN pages, ready. */
function firstChunkScreen(view: GateView): ReactNode | undefined {
  const { t, core, actions, sessionCheck, signOut, stillOnPinAfterChecks, keyringFailure, router, readyInterface, signedInUser, later } = view;
  const { phase, gate, setPhase } = core;
  if (phase === 'initializing') return <div className="gate-line">{t('initializing')}</div>;
  if (phase === 'keyring-unavailable' && keyringFailure !== null)
    return (
      <KeyringUnavailableScreen
        failure={keyringFailure}
        onRetry={() => {
          // The start-up line shows while the check runs again.
          setPhase('initializing');
          void sessionCheck();
        }}
      />
    );
  if (phase === 'logout-confirm') return <SignOutQuestion onChoose={signOut} onCancel={actions.cancelSignOut} />;
  if (phase === 'identity-setup')
    return (
      <GateScreen title={t('gate.welcomeTitle')} body={t('gate.gettingReady')} backdrop={<DotBackdrop opacity={0.35} />}>
        <span className="spinner spinner-lg" aria-hidden />
      </GateScreen>
    );
  if (phase === 'ready' && router && readyInterface)
    return (
      <>
        <PreferenceEffects userId={signedInUser!.id} />
        <readyInterface.RouterProvider router={router} />
        {appStore.pendingEnrollmentApproval && later && (
          <later.ApprovalPrompt
            key={appStore.pendingEnrollmentApproval.requestId}
            requestId={appStore.pendingEnrollmentApproval.requestId}
            newDeviceId={appStore.pendingEnrollmentApproval.newDeviceId}
            onResolved={() => appStore.setPendingEnrollmentApproval(null)}
          />
        )}
      </>
    );
  if (phase === 'pin-create' && gate.pinUser)
    return <PinCreateScreen headline={t('auth:pin.createHeading')} subline={t('auth:pin.createLine')} onCreated={actions.pinCreated} />;
  if (phase === 'pin-entry' && gate.pinUser)
    return (
      <PinEntryScreen
        userId={gate.pinUser.id}
        username={gate.pinUser.username}
        beforeUnlock={stillOnPinAfterChecks}
        onUnlocked={actions.unlocked}
        onForgotPin={() => void stillOnPinAfterChecks().then((still) => still && actions.forgotPin())}
        onSwitchAccount={async () => {
          if (await stillOnPinAfterChecks()) await actions.switchAccount('pin');
        }}
      />
    );
  return undefined;
}

/** The later screens (gateScreens.ts): sign-in, the look, the Secret Key, enrolment, recovery, history. */
function laterScreen({ later, core, actions, damagedServerFile, signedInUser }: GateView, loadingLine: ReactNode) {
  const { phase, gate, patch, setPhase, recoveryFromPin } = core;
  if (!later || !LATER_SCREEN_PHASES.has(phase)) return loadingLine;
  if (phase === 'appearance-choice' && signedInUser) return <later.AppearanceChoiceScreen onDone={actions.appearanceChosen} />;
  if (phase === 'email-auth')
    return (
      <later.EmailSignInScreen
        knownAccounts={gate.knownAccounts}
        notice={gate.notice}
        damagedServerFile={damagedServerFile}
        onSignedIn={actions.signedIn}
        onWiped={() => patch({ knownAccounts: [] })}
      />
    );
  if (phase === 'save-secret-key' && gate.newSecretKey) {
    const email = gate.enrolling?.user.email ?? appStore.currentUser?.email ?? '';
    return <later.SecretKeyScreen secretKey={gate.newSecretKey} email={email} onConfirmed={actions.secretKeyConfirmed} />;
  }
  if (phase === 'enrollment-required' && gate.enrolling && !recoveryFromPin.current)
    return (
      <later.EnrollmentScreen
        userId={gate.enrolling.user.id}
        email={gate.enrolling.user.email}
        linked={gate.enrolling.linked}
        onEnrolled={actions.enrolled}
        onReset={actions.enrollmentReset}
        onCancel={() => void actions.switchAccount('enrollment')}
      />
    );
  if (phase === 'enrollment-required' && gate.enrolling)
    return (
      <later.RecoveryScreen
        userId={gate.enrolling.user.id}
        email={gate.enrolling.user.email}
        onRecovered={() => actions.enrolled(false)}
        onReset={actions.enrollmentReset}
        onBack={recoveryFromPin.current && gate.pinUser ? () => setPhase('pin-entry') : undefined}
        onCancel={() => void actions.switchAccount('enrollment')}
      />
    );
  if (phase === 'history-offer' && gate.historyOffer)
    return <later.HistoryOfferScreen sources={gate.historyOffer.sources} onContinue={() => void actions.historyOfferContinued()} />;
  return loadingLine;
}

/** The later screens are fetched as soon as the gate is on, or about to show, one of them. */
function needsLaterScreens(phase: GateCore['phase']): boolean {
  return (
    !!appStore.clientBlocked ||
    appStore.updateRequired ||
    LATER_SCREEN_PHASES.has(phase) ||
    (phase === 'ready' && !!appStore.pendingEnrollmentApproval)
  );
}

function gateScreenFor(view: GateView): ReactNode {
  const loadingLine = <div className="gate-line">{view.t('loadingLine')}</div>;
  if (appStore.clientBlocked || view.core.phase === 'update-required' || appStore.updateRequired)
    return blockedOrUpdateScreen(view, loadingLine);
  return firstChunkScreen(view) ?? laterScreen(view, loadingLine);
}

function AppGate() {
  const { t } = useTranslation();
  const cache = useQueryClient();
  const core = useGateCore();
  // The PIN page the first script drew is replaced by the gate's first screen: its digits go to
  // that screen if it is the PIN page (which takes them as it is first drawn), and to no later one.
  useEffect(retireEarlyPinPage, []);
  const [damagedServerFile, setDamagedServerFile] = useState<DamagedServerFile | null>(null);
  const { keyringFailure, showKeyringUnavailable } = useKeyringFailure(core.setPhase);
  const reloadKnownAccounts = useReloadKnownAccounts(core.patch);
  const { readyInterface, enterReady } = useEnterReady(core);
  const onDeviceRevokedRef = useDeviceRevokedStep(core, reloadKnownAccounts, t);
  const { sessionCheck, stillOnPinAfterChecks } = useSessionCheck(core, { enterReady, reloadKnownAccounts, showKeyringUnavailable, onDeviceRevokedRef });
  const { signOut, onLock } = useSignOutAndLock(core, reloadKnownAccounts);
  const actions = useGateActions(core, { enterReady, reloadKnownAccounts, showKeyringUnavailable, signOut });
  useGateListeners({ sessionCheck, onLock, onDeviceRevokedRef, setDamagedServerFile });
  const signedInUser = appStore.currentUser;
  usePhaseUpkeep(core, signedInUser, cache, readyInterface);
  const router = useReadyRouter(core, signedInUser, readyInterface, onLock);
  useDebugHook(router, core.phaseRef, actions);
  const later = useLaterGateScreens(needsLaterScreens(core.phase));
  const screen = gateScreenFor({
    t,
    core,
    actions,
    later,
    sessionCheck,
    signOut,
    stillOnPinAfterChecks,
    keyringFailure,
    damagedServerFile,
    router,
    readyInterface,
    signedInUser,
  });
  return <GateContext.Provider value={{ state: core.gate, actions }}>{screen}</GateContext.Provider>;
}

export default observer(AppGate);
