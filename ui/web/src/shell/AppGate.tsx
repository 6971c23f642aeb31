// The gate: decides which full-window screen is shown (start-up checks, sign-in, PIN,
// update, ready) and moves between phases.
import { useQueryClient } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke, listenSafe, onDeviceRevoked, onUpgradeRequired, setTrayCloseToTray, setTrayEnabled } from '../bridge/bridge';
import { isBuilt } from '../bridge/transport';
import { damagedServerFileFrom, type DamagedServerFile } from '../auth/DamagedServerFileNotice';
import { DotBackdrop } from '../backdrop/DotBackdrop';
import { Button } from '../components/Button';
import { coreErrorText, errorMessage } from '../errors/describeError';
import { currentLanguage, rememberedLanguage, switchLanguage } from '../i18n/i18n';
import { defaultRightPanelOpen } from '../layout/rightPanel';
import { setShortcutOverrides } from '../layout/shortcuts';
import { normalizePreferences, parsePreferencesText, type Preferences } from '../prefs/preferences';
import { preferencesKey, preferencesWriter, usePreferences } from '../prefs/usePreferences';
import { queryClient, seedSavedStart } from '../queries';
import { appStore, type ClientPolicyStatus, type User } from '../state/appStore';
import { typingStore } from '../conversation/typingStore';
import { emojiUrls } from '../conversation/customEmoji';
import { dropTargets } from '../state/dropTargets';
import { layoutStore } from '../state/layoutStore';
import { readLocal, writeLocal } from '../state/storage';
import { applyTheme, fontSizeKey, forgetBootLook, parseFontSize, setFontSize, themeFromPreferences } from '../theme/theme';
import { PinCreateScreen } from '../unlock/PinCreateScreen';
import { PinEntryScreen } from '../unlock/PinEntryScreen';
import type { HistorySourceDevice } from '../history/requests';
import {
  GateContext,
  needsAppearanceChoice,
  usableSources,
  userFromResult,
  type GateActions,
  type GateState,
  type SignInResult,
} from './gateContext';
import { GateScreen } from './GateScreen';
import { useLaterGateScreens } from './gateScreens';
import { retireEarlyPinPage } from './earlyPinPage';
import { settledLastAccount, takeLastAccount, type LastAccount } from './lastAccount';
import { loadReadyInterface, loadReadyInterfaceAfterPaint } from './readyInterface';
import { startIdentity } from './identityStart';

export type Phase =
  | 'initializing'
  | 'update-required'
  | 'email-auth'
  | 'logout-confirm'
  | 'identity-setup'
  | 'history-offer'
  | 'appearance-choice'
  | 'save-secret-key'
  | 'pin-create'
  | 'pin-entry'
  | 'enrollment-required'
  | 'keyring-unavailable'
  | 'ready';

/** The phases whose screen is one of the later screens (gateScreens.ts). */
const LATER_SCREEN_PHASES: ReadonlySet<Phase> = new Set<Phase>([
  'update-required',
  'email-auth',
  'appearance-choice',
  'save-secret-key',
  'enrollment-required',
  'history-offer',
]);

/** The program's failure while the keychain that holds the account's keys cannot be reached. */
function isKeyringUnavailable(error: unknown): boolean {
  return errorMessage(error, '') === coreErrorText('keyring_unavailable');
}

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


/** The font size: this device's remembered size for the user wins, else the preference. */
function applyFontSize(userId: string, prefs: Preferences) {
  const deviceSize = parseFontSize(readLocal(fontSizeKey(userId)));
  if (deviceSize !== null) setFontSize(deviceSize);
  else if (prefs.font_size !== null) {
    setFontSize(prefs.font_size);
    writeLocal(fontSizeKey(userId), String(prefs.font_size));
  }
}

/** Applies the look and layout parts of the user's preferences. */
export function applyPreferences(userId: string, prefs: Preferences) {
  applyTheme(themeFromPreferences(prefs), { remember: true });
  setShortcutOverrides(prefs.shortcut_overrides);
  layoutStore.applySidebarPreference(prefs.sidebar_open_by_default);
  applyFontSize(userId, prefs);
  // The first time preferences load, the panel's default becomes the remembered state.
  if (layoutStore.rememberedRightPanelOpen(userId) === null)
    layoutStore.setRightPanelOpen(userId, defaultRightPanelOpen(prefs.right_panel_open_by_default, prefs.skin));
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

/** The user a locked last account names, whose PIN page can be drawn before the checks. */
function pinUserOf(last: LastAccount | null | undefined): User | null {
  if (!last || last.is_unlocked) return null;
  return { id: last.user_id, email: '', username: last.username, created_at: 0, updated_at: 0 };
}

interface SessionProbe {
  session: SignInResult | null;
  registered?: boolean;
  unlock?: { pin_set: boolean; is_unlocked: boolean };
}

function AppGate() {
  const { t } = useTranslation();
  const cache = useQueryClient();
  // The index's answer may be in before the first render: the PIN page is then the first screen.
  const [startPinUser] = useState(() => pinUserOf(settledLastAccount()));
  const drawnAtStart = useRef(startPinUser !== null);
  // The PIN page the first script drew is replaced by the gate's first screen: its digits go to
  // that screen if it is the PIN page (which takes them as it is first drawn), and to no later one.
  useEffect(retireEarlyPinPage, []);
  const [phase, setPhaseState] = useState<Phase>(startPinUser ? 'pin-entry' : 'initializing');
  const phaseRef = useRef<Phase>(phase);
  const setPhase = useCallback((p: Phase) => {
    phaseRef.current = p;
    setPhaseState(p);
  }, []);
  const [gate, setGate] = useState<GateState>({
    knownAccounts: [],
    notice: null,
    newSecretKey: null,
    enrolling: null,
    pinUser: startPinUser,
    historyOffer: null,
  });
  const patch = useCallback((p: Partial<GateState>) => setGate((g) => ({ ...g, ...p })), []);
  const gateRef = useRef(gate);
  gateRef.current = gate;
  // Fixed for the run: the program reads the server's file once, at start.
  const [damagedServerFile, setDamagedServerFile] = useState<DamagedServerFile | null>(null);
  const wantsHistory = useRef(false);
  const newAccount = useRef(false);
  // Recovery opened from the PIN screen may return there while recovery is not built.
  const recoveryFromPin = useRef(false);
  const checkRun = useRef(0);
  // Settles when the latest session check has ended: a PIN typed on the early PIN page waits for it.
  const sessionChecked = useRef<Promise<void>>(Promise.resolve());
  // What the PIN page does (unlock, recovery, another account) waits for the start's checks
  // when it was drawn ahead of them, and is dropped when they moved to another screen: the
  // check's answer would otherwise undo the user's choice (the PIN page back over the sign-in
  // of another account, or over the recovery the user opened).
  const stillOnPinAfterChecks = useCallback(async () => {
    await sessionChecked.current;
    return phaseRef.current === 'pin-entry';
  }, []);
  // The failure the keyring page shows.
  const [keyringFailure, setKeyringFailure] = useState<string | null>(null);
  const showKeyringUnavailable = useCallback(
    (error: unknown) => {
      setKeyringFailure(errorMessage(error, ''));
      setPhase('keyring-unavailable');
    },
    [setPhase],
  );

  const reloadKnownAccounts = useCallback(async () => {
    const list = await invoke<{ accounts?: GateState['knownAccounts'] } | null>('list_known_accounts');
    patch({ knownAccounts: Array.isArray(list?.accounts) ? list!.accounts : [] });
  }, [patch]);

  // The ready interface's module once it is fetched (it is its own chunk).
  const [readyInterface, setReadyInterface] = useState<Awaited<ReturnType<typeof loadReadyInterface>> | null>(null);

  const enterReady = useCallback(
    async (user: User) => {
      try {
        const readyModule = loadReadyInterface();
        const remembered = rememberedLanguage(user.id) ?? rememberedLanguage(null);
        if (remembered && remembered !== currentLanguage()) await switchLanguage(remembered);
        // A device that has read from the service before waits on nothing of it here: the
        // identity's upkeep runs beside the first screen, which draws the lists and the
        // preferences kept in the account database (none kept: the service had none then);
        // marked stale, they are read again from the service once the screen is up. A first
        // start waits for the service's preferences, as its look comes from them.
        void startIdentity(queryClient, user.id);
        const saved = await seedSavedStart(queryClient, user.id);
        const local = saved.listsSaved;
        const prefsText = local
          ? saved.preferences
          : await invoke<string | null>('get_preferences', { userId: user.id }).catch(() => null);
        const raw = parsePreferencesText(prefsText);
        const prefs = normalizePreferences(raw);
        preferencesWriter.remember(user.id, raw);
        queryClient.setQueryData(preferencesKey(user.id), prefs, local ? { updatedAt: 0 } : undefined);
        applyPreferences(user.id, prefs);
        appStore.setCurrentUser(user);
        const choose = needsAppearanceChoice(newAccount.current, prefsText ?? null);
        newAccount.current = false;
        setReadyInterface(await readyModule);
        setPhase(choose ? 'appearance-choice' : 'ready');
      } catch (e) {
        // Nothing above should fail; if it does, the user can sign in again rather than wait.
        console.error('[App] entering the app failed:', e);
        setPhase('email-auth');
      }
    },
    [setPhase],
  );

  const onDeviceRevokedRef = useRef<() => Promise<void>>(null);
  onDeviceRevokedRef.current = async () => {
    const revoked = await invoke<boolean>('is_current_device_revoked').catch(() => false);
    if (!revoked) return;
    console.warn('[App] this device was removed from the account — signing out');
    await invoke('logout', { deleteData: false }).catch((e) => console.error('Failed to logout a revoked device:', e));
    appStore.logout();
    patch({ pinUser: null, enrolling: null, newSecretKey: null });
    await reloadKnownAccounts().catch(() => {});
    patch({ notice: t('gate.deviceRemoved') });
    setPhase('email-auth');
  };

  const sessionCheck = useCallback(
    async (options: { skipUpdate?: boolean; drawEarly?: boolean } = {}) => {
      const run = ++checkRun.current;
      const current = () => run === checkRun.current;
      let checked = () => {};
      sessionChecked.current = new Promise<void>((resolve) => (checked = resolve));
      // A returning user's PIN page is drawn from the accounts index alone, before the checks
      // below wait on the service, the keystore or the database; their answer then keeps it
      // (a PIN typed meanwhile waits for them) or moves to the screen they call for.
      let drawnEarly = false;
      if (options.drawEarly && drawnAtStart.current) {
        drawnAtStart.current = false;
        drawnEarly = true;
        // Its answer is the one the first screen was drawn from; a later check asks anew.
        void takeLastAccount().catch(() => {});
      } else if (options.drawEarly)
        void takeLastAccount().then(
          (last) => {
            const user = pinUserOf(last);
            if (!user || !current() || phaseRef.current !== 'initializing') return;
            drawnEarly = true;
            patch({ pinUser: user });
            setPhase('pin-entry');
          },
          (e) => console.warn('[App] peek_last_account failed:', e),
        );
      // A check that stops without a screen of its own (a blocked client) takes the early
      // PIN page back, so the re-check after it starts from the beginning.
      const withdrawEarly = () => {
        if (drawnEarly && phaseRef.current === 'pin-entry') setPhase('initializing');
      };
      try {
        const peek = await invoke<ClientPolicyStatus | null>('peek_client_policy').catch(() => null);
        if (peek && !peek.blocked && peek.source === 'cache') {
          invoke<ClientPolicyStatus>('check_client_policy', { force: true }).then(
            (s) => s?.blocked && appStore.setClientBlocked(s),
            (e) => console.error('[App] client policy check failed:', e),
          );
        } else {
          const fresh = await invoke<ClientPolicyStatus>('check_client_policy', { force: true }).catch((e) => {
            console.error('[App] client policy check failed:', e);
            return null;
          });
          if (fresh?.blocked) {
            appStore.setClientBlocked(fresh);
            withdrawEarly();
            return;
          }
        }
        const updateProbe = (async () => {
          if (options.skipUpdate || !isBuilt('check_for_update')) return false;
          const managed = await invoke('detect_managed_install').catch(() => null);
          if (managed) return false;
          return !!(await invoke('check_for_update').catch(() => null));
        })();
        const sessionProbe = (async (): Promise<SessionProbe> => {
          const session = await invoke<SignInResult | null>('get_session');
          if (!session) return { session: null };
          const registered = await invoke<boolean>('is_current_device_registered', { userId: session.id }).catch(() => true);
          if (registered === false || session.enrollment_required) return { session, registered };
          const unlock = await invoke<{ pin_set: boolean; is_unlocked: boolean }>('get_unlock_state');
          return { session, registered, unlock };
        })();
        // When the update wins, the session probe's outcome (even a failure) is dropped.
        sessionProbe.catch(() => {});
        if (await updateProbe) {
          await invoke('mark_update_required').catch((e) => console.warn('[App] mark_update_required failed', e));
          if (current()) setPhase('update-required');
          return;
        }
        const result = await sessionProbe;
        if (!current()) return;
        if (!result.session) {
          await reloadKnownAccounts().catch(() => {});
          setPhase('email-auth');
          return;
        }
        const user = userFromResult(result.session, true);
        if (result.registered === false) {
          await onDeviceRevokedRef.current?.();
          return;
        }
        if (result.session.enrollment_required || !result.unlock) {
          recoveryFromPin.current = false;
          patch({ enrolling: { user, linked: false } });
          setPhase('enrollment-required');
        } else if (result.unlock.pin_set && !result.unlock.is_unlocked) {
          patch({ pinUser: user });
          setPhase('pin-entry');
        } else if (!result.unlock.pin_set && result.session.new_secret_key) {
          // A first sign-in that stopped before its PIN: its Secret Key again, then the PIN.
          newAccount.current = true;
          patch({ newSecretKey: result.session.new_secret_key, enrolling: { user, linked: false } });
          setPhase('save-secret-key');
        } else if (!result.unlock.pin_set) {
          patch({ pinUser: user });
          setPhase('pin-create');
        } else await enterReady(user);
      } catch (e) {
        console.error('[App] Error checking session:', e);
        if (!current()) return;
        if (isKeyringUnavailable(e)) showKeyringUnavailable(e);
        else setPhase('email-auth');
      } finally {
        checked();
      }
    },
    [enterReady, patch, reloadKnownAccounts, setPhase, showKeyringUnavailable],
  );

  const signOut = useCallback(
    async (deleteData: boolean) => {
      await invoke('logout', { deleteData }).catch((e) => console.error('Failed to logout:', e));
      if (deleteData) forgetBootLook();
      appStore.logout();
      await reloadKnownAccounts().catch(() => {});
      setPhase('email-auth');
    },
    [reloadKnownAccounts, setPhase],
  );

  const onLock = useCallback(async () => {
    const user = appStore.currentUser;
    if (!user) return;
    await invoke('lock').catch((e) => console.error('[App] lock failed:', e));
    patch({ pinUser: user });
    setPhase('pin-entry');
  }, [patch, setPhase]);

  const actions = useMemo<GateActions>(
    () => ({
      async signedIn(result) {
        patch({ notice: null });
        const known = gateRef.current.knownAccounts.some((a) => a.user_id === result.id);
        newAccount.current = !known && (!!result.new_secret_key || !!result.enrollment_required);
        const user = userFromResult(result, false);
        if (result.new_secret_key) {
          patch({ newSecretKey: result.new_secret_key, enrolling: { user, linked: false } });
          setPhase('save-secret-key');
        } else if (result.enrollment_required) {
          recoveryFromPin.current = false;
          patch({ enrolling: { user, linked: result.linked ?? false } });
          setPhase('enrollment-required');
        } else {
          let unlock: { pin_set: boolean } | null = null;
          try {
            unlock = await invoke<{ pin_set: boolean }>('get_unlock_state');
          } catch (e) {
            if (isKeyringUnavailable(e)) return showKeyringUnavailable(e);
            console.warn('[App] getUnlockState failed, falling back to PIN create:', e);
          }
          patch({ pinUser: user });
          setPhase(unlock?.pin_set ? 'pin-entry' : 'pin-create');
        }
      },
      secretKeyConfirmed() {
        const enrolling = gateRef.current.enrolling;
        patch({ newSecretKey: null, ...(enrolling ? { pinUser: enrolling.user } : {}) });
        setPhase(enrolling ? 'pin-create' : 'email-auth');
      },
      enrollmentReset(key) {
        patch({ newSecretKey: key });
        setPhase('save-secret-key');
      },
      enrolled(wants) {
        const enrolling = gateRef.current.enrolling;
        if (!enrolling) return setPhase('email-auth');
        wantsHistory.current = wants;
        patch({ pinUser: enrolling.user });
        setPhase('pin-create');
      },
      async pinCreated() {
        const user = gateRef.current.pinUser;
        if (!user) return setPhase('email-auth');
        setPhase('identity-setup');
        await invoke('finalize_device_enrollment', { userId: user.id }).catch((e) => console.error('[App] finalizeDeviceEnrollment failed:', e));
        if (wantsHistory.current) {
          wantsHistory.current = false;
          const sources = await invoke<HistorySourceDevice[]>('list_history_transfer_sources').catch((e) => {
            console.error('[App] listHistoryTransferSources failed:', e);
            return [] as HistorySourceDevice[];
          });
          const listed = Array.isArray(sources) ? sources : [];
          if (usableSources(listed).length > 0) {
            patch({ historyOffer: { user, sources: listed } });
            setPhase('history-offer');
            return;
          }
        }
        await enterReady(user);
      },
      async unlocked() {
        const user = gateRef.current.pinUser;
        if (!user) return setPhase('email-auth');
        setPhase('identity-setup');
        await enterReady(user);
      },
      forgotPin() {
        const user = gateRef.current.pinUser;
        if (user) patch({ enrolling: { user, linked: false } });
        recoveryFromPin.current = user !== null;
        setPhase('enrollment-required');
      },
      async historyOfferContinued() {
        const offer = gateRef.current.historyOffer;
        if (!offer) return setPhase('email-auth');
        setPhase('identity-setup');
        await enterReady(offer.user);
      },
      async switchAccount(reason) {
        const line = reason === 'pin' ? '[App] logout during pin switch-account failed:' : '[App] logout during enrollment cancel failed:';
        await invoke('logout', { deleteData: false }).catch((e) => console.error(line, e));
        appStore.logout();
        await reloadKnownAccounts().catch(() => {});
        setPhase('email-auth');
      },
      signOut,
      cancelSignOut: () => setPhase('ready'),
      appearanceChosen: () => setPhase('ready'),
    }),
    [enterReady, patch, reloadKnownAccounts, setPhase, showKeyringUnavailable, signOut],
  );

  // The window's size and place are the shell's: it opens at them before its first frame.
  useEffect(() => {
    void sessionCheck({ drawEarly: true });
    invoke('get_server').then(
      (answer) => setDamagedServerFile(damagedServerFileFrom(answer)),
      (e) => console.warn('[App] get_server failed:', e),
    );
    const offRevoked = onDeviceRevoked(() => onDeviceRevokedRef.current?.());
    const offUpgrade = onUpgradeRequired(async () => {
      const status = await invoke<ClientPolicyStatus | null>('get_client_policy_status').catch(() => null);
      if (status?.blocked) appStore.setClientBlocked(status);
    });
    const offLock = listenSafe('auto-lock', () => void onLock());
    const onFocus = () =>
      invoke<ClientPolicyStatus>('check_client_policy', { force: false }).then(
        (s) => s?.blocked && appStore.setClientBlocked(s),
        (e) => console.error('[App] client policy re-check failed:', e),
      );
    window.addEventListener('focus', onFocus);
    return () => {
      offRevoked();
      offUpgrade();
      offLock();
      window.removeEventListener('focus', onFocus);
    };
  }, [sessionCheck, onLock]);

  // "ready" without a user falls back to sign-in; the sign-in and PIN screens start with an
  // empty cache, so nothing of one account survives into the next.
  const signedInUser = appStore.currentUser;
  useEffect(() => {
    if (phase === 'ready' && !signedInUser) setPhase('email-auth');
    if (phase === 'pin-entry' || phase === 'email-auth') {
      cache.clear();
      emojiUrls.reset();
    }
  }, [phase, signedInUser, cache, setPhase]);

  // The call pages are fetched once the ready interface is up; before that, the first screen
  // the gate sets is drawn before the ready interface itself is fetched.
  useEffect(() => {
    if (phase === 'ready') readyInterface?.preloadCallPages();
    else if (phase !== 'initializing') loadReadyInterfaceAfterPaint();
  }, [phase, readyInterface]);

  const router = useMemo(
    () =>
      phase === 'ready' && signedInUser && readyInterface
        ? readyInterface.createAppRouter({ onLogout: () => setPhase('logout-confirm'), onLock: () => void onLock(), onDeleteAccount: () => setPhase('email-auth') })
        : null,
    // A new router (starting at "/") for every entry into the ready interface.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [phase === 'ready', signedInUser?.id, readyInterface],
  );

  // With a scripted transport (tests) the page offers a small hook to drive it.
  useEffect(() => {
    if (window.__VENLOX_TRANSPORT__)
      (window as unknown as { __venloxDebug: unknown }).__venloxDebug = {
        invoke,
        navigate: (to: string, search?: Record<string, string>) => router?.navigate({ to, search }),
        // The history's place, which moves as soon as a page is asked for (the page follows later).
        location: () => router?.history.location.pathname,
        emit: (event: string, payload?: unknown) => (window.__VENLOX_TRANSPORT__ as { emit?: (e: string, p?: unknown) => void })?.emit?.(event, payload),
        phase: () => phaseRef.current,
        gate: actions,
        raiseDropTarget: (kind: 'full' | 'inline') => void dropTargets.raise(kind),
        typingIn: (roomKey: string) => typingStore.names(roomKey),
        selectConversation: (id: string) => appStore.selectConversation(id),
      };
  }, [router, actions]);

  const laterNeeded =
    !!appStore.clientBlocked ||
    appStore.updateRequired ||
    LATER_SCREEN_PHASES.has(phase) ||
    (phase === 'ready' && !!appStore.pendingEnrollmentApproval);
  const later = useLaterGateScreens(laterNeeded);

  const screen = (() => {
    const loadingLine = <div className="gate-line">{t('loadingLine')}</div>;
    if (appStore.clientBlocked || phase === 'update-required' || appStore.updateRequired) {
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
    // The rest are the later screens (gateScreens.ts).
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
  })();

  return <GateContext.Provider value={{ state: gate, actions }}>{screen}</GateContext.Provider>;
}

export default observer(AppGate);
