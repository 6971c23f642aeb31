// The gate's state groups and flows as hooks: its phase and record, entering the ready
// interface, the start's session check, the actions the screens call, and the program's
// events it listens to. AppGate composes them.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import type { TFunction } from 'i18next';

import { damagedServerFileFrom, type DamagedServerFile } from '../auth/DamagedServerFileNotice';
import { invoke, listenSafe, onDeviceRevoked, onUpgradeRequired } from '../bridge/bridge';
import { emojiUrls } from '../conversation/customEmoji';
import { typingStore } from '../conversation/typingStore';
import { errorMessage } from '../errors/describeError';
import type { HistorySourceDevice } from '../history/requests';
import { currentLanguage, rememberedLanguage, switchLanguage } from '../i18n/i18n';
import { normalizePreferences, parsePreferencesText } from '../prefs/preferences';
import { preferencesKey, preferencesWriter } from '../prefs/usePreferences';
import { queryClient, seedSavedStart } from '../queries';
import { appStore, type ClientPolicyStatus, type User } from '../state/appStore';
import { dropTargets } from '../state/dropTargets';
import { forgetBootLook } from '../theme/theme';
import { needsAppearanceChoice, usableSources, userFromResult, type GateActions, type GateState } from './gateContext';
import { isKeyringUnavailable, pinUserOf, probeSession, probeUpdate, sessionOutcome, type Phase } from './gateSession';
import { applyPreferences } from './applyPreferences';
import { startIdentity } from './identityStart';
import { settledLastAccount, takeLastAccount } from './lastAccount';
import { loadReadyInterface, loadReadyInterfaceAfterPaint } from './readyInterface';

export type ReadyInterface = Awaited<ReturnType<typeof loadReadyInterface>>;

/** The gate's phase, its record and the marks its flows leave for each other. */
export interface GateCore {
  phase: Phase;
  phaseRef: RefObject<Phase>;
  setPhase: (p: Phase) => void;
  gate: GateState;
  gateRef: RefObject<GateState>;
  patch: (p: Partial<GateState>) => void;
  wantsHistory: RefObject<boolean>;
  newAccount: RefObject<boolean>;
  // Recovery opened from the PIN screen may return there while recovery is not built.
  recoveryFromPin: RefObject<boolean>;
  drawnAtStart: RefObject<boolean>;
}

export function useGateCore(): GateCore {
  // The index's answer may be in before the first render: the PIN page is then the first screen.
  const [startPinUser] = useState(() => pinUserOf(settledLastAccount()));
  const drawnAtStart = useRef(startPinUser !== null);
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
  const wantsHistory = useRef(false);
  const newAccount = useRef(false);
  const recoveryFromPin = useRef(false);
  return { phase, phaseRef, setPhase, gate, gateRef, patch, wantsHistory, newAccount, recoveryFromPin, drawnAtStart };
}

/** The failure the keyring page shows, and the step that moves to it. */
export function useKeyringFailure(setPhase: (p: Phase) => void) {
  const [keyringFailure, setKeyringFailure] = useState<string | null>(null);
  const showKeyringUnavailable = useCallback(
    (error: unknown) => {
      setKeyringFailure(errorMessage(error, ''));
      setPhase('keyring-unavailable');
    },
    [setPhase],
  );
  return { keyringFailure, showKeyringUnavailable };
}

export function useReloadKnownAccounts(patch: GateCore['patch']) {
  return useCallback(async () => {
    const list = await invoke<{ accounts?: GateState['knownAccounts'] } | null>('list_known_accounts');
    patch({ knownAccounts: Array.isArray(list?.accounts) ? list!.accounts : [] });
  }, [patch]);
}

/** Entering the ready interface for a user: the look, the lists and its module first. */
export function useEnterReady({ setPhase, newAccount }: GateCore) {
  // The ready interface's module once it is fetched (it is its own chunk).
  const [readyInterface, setReadyInterface] = useState<ReadyInterface | null>(null);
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
    [setPhase, newAccount],
  );
  return { readyInterface, enterReady };
}

/** Signing out a device the account removed, with the notice that says why. */
export function useDeviceRevokedStep({ patch, setPhase }: GateCore, reloadKnownAccounts: () => Promise<void>, t: TFunction) {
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
  return onDeviceRevokedRef;
}

export interface SessionCheckSteps {
  enterReady: (user: User) => Promise<void>;
  reloadKnownAccounts: () => Promise<void>;
  showKeyringUnavailable: (error: unknown) => void;
  onDeviceRevokedRef: RefObject<(() => Promise<void>) | null>;
}

export type SessionCheck = (options?: { skipUpdate?: boolean; drawEarly?: boolean }) => Promise<void>;

/**
 * A returning user's PIN page is drawn from the accounts index alone, before the checks wait on
 * the service, the keystore or the database; their answer then keeps it (a PIN typed meanwhile
 * waits for them) or moves to the screen they call for. Says whether it was drawn.
 */
function drawPinPageEarly(core: GateCore, isCurrent: () => boolean): () => boolean {
  let drawnEarly = false;
  if (core.drawnAtStart.current) {
    core.drawnAtStart.current = false;
    drawnEarly = true;
    // Its answer is the one the first screen was drawn from; a later check asks anew.
    void takeLastAccount().catch(() => {});
  } else
    void takeLastAccount().then(
      (last) => {
        const user = pinUserOf(last);
        if (!user || !isCurrent() || core.phaseRef.current !== 'initializing') return;
        drawnEarly = true;
        core.patch({ pinUser: user });
        core.setPhase('pin-entry');
      },
      (e) => console.warn('[App] peek_last_account failed:', e),
    );
  return () => drawnEarly;
}

/** The client policy: a cached answer lets the start go on while it is asked anew. Says whether blocked. */
async function clientBlockedAtStart(): Promise<boolean> {
  const peek = await invoke<ClientPolicyStatus | null>('peek_client_policy').catch(() => null);
  if (peek && !peek.blocked && peek.source === 'cache') {
    invoke<ClientPolicyStatus>('check_client_policy', { force: true }).then(
      (s) => s?.blocked && appStore.setClientBlocked(s),
      (e) => console.error('[App] client policy check failed:', e),
    );
    return false;
  }
  const fresh = await invoke<ClientPolicyStatus>('check_client_policy', { force: true }).catch((e) => {
    console.error('[App] client policy check failed:', e);
    return null;
  });
  if (!fresh?.blocked) return false;
  appStore.setClientBlocked(fresh);
  return true;
}

/** The start's checks (client policy, update, session) and the screen they lead to. */
export function useSessionCheck(core: GateCore, steps: SessionCheckSteps) {
  const { patch, setPhase, phaseRef, newAccount, recoveryFromPin } = core;
  const { enterReady, reloadKnownAccounts, showKeyringUnavailable, onDeviceRevokedRef } = steps;
  const checkRun = useRef(0);
  // Settles when the latest session check has ended: a PIN typed on the early PIN page waits for it.
  const sessionChecked = useRef<Promise<void>>(Promise.resolve());
  const sessionCheck = useCallback<SessionCheck>(
    async (options = {}) => {
      const run = ++checkRun.current;
      const current = () => run === checkRun.current;
      let checked = () => {};
      sessionChecked.current = new Promise<void>((resolve) => (checked = resolve));
      const drawnEarly = options.drawEarly ? drawPinPageEarly(core, current) : () => false;
      try {
        if (await clientBlockedAtStart()) {
          // A check that stops without a screen of its own (a blocked client) takes the early
          // PIN page back, so the re-check after it starts from the beginning.
          if (drawnEarly() && phaseRef.current === 'pin-entry') setPhase('initializing');
          return;
        }
        const updateProbe = probeUpdate(options.skipUpdate);
        const sessionProbe = probeSession();
        // When the update wins, the session probe's outcome (even a failure) is dropped.
        sessionProbe.catch(() => {});
        if (await updateProbe) {
          await invoke('mark_update_required').catch((e) => console.warn('[App] mark_update_required failed', e));
          if (current()) setPhase('update-required');
          return;
        }
        const result = await sessionProbe;
        if (!current()) return;
        const outcome = sessionOutcome(result);
        if (outcome.next === 'sign-in') {
          await reloadKnownAccounts().catch(() => {});
          setPhase('email-auth');
        } else if (outcome.next === 'device-revoked') await onDeviceRevokedRef.current?.();
        else if (outcome.next === 'enrollment') {
          recoveryFromPin.current = false;
          patch({ enrolling: { user: outcome.user, linked: false } });
          setPhase('enrollment-required');
        } else if (outcome.next === 'pin-entry' || outcome.next === 'pin-create') {
          patch({ pinUser: outcome.user });
          setPhase(outcome.next);
        } else if (outcome.next === 'save-secret-key') {
          newAccount.current = true;
          patch({ newSecretKey: outcome.secretKey, enrolling: { user: outcome.user, linked: false } });
          setPhase('save-secret-key');
        } else await enterReady(outcome.user);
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
  // What the PIN page does (unlock, recovery, another account) waits for the start's checks
  // when it was drawn ahead of them, and is dropped when they moved to another screen: the
  // check's answer would otherwise undo the user's choice (the PIN page back over the sign-in
  // of another account, or over the recovery the user opened).
  const stillOnPinAfterChecks = useCallback(async () => {
    await sessionChecked.current;
    return phaseRef.current === 'pin-entry';
  }, [phaseRef]);
  return { sessionCheck, stillOnPinAfterChecks };
}

/** Signing out (the program's question answered) and locking the ready interface. */
export function useSignOutAndLock({ patch, setPhase }: GateCore, reloadKnownAccounts: () => Promise<void>) {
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
  return { signOut, onLock };
}

/** The history sources a new device can copy from, once its PIN is set and it asked for them. */
async function historySourcesToOffer(): Promise<HistorySourceDevice[] | null> {
  const sources = await invoke<HistorySourceDevice[]>('list_history_transfer_sources').catch((e) => {
    console.error('[App] listHistoryTransferSources failed:', e);
    return [] as HistorySourceDevice[];
  });
  const listed = Array.isArray(sources) ? sources : [];
  return usableSources(listed).length > 0 ? listed : null;
}

export interface GateActionSteps extends Omit<SessionCheckSteps, 'onDeviceRevokedRef'> {
  signOut: (deleteData: boolean) => Promise<void>;
}

/** The transitions the account screens drive, through the gate's context. */
export function useGateActions(core: GateCore, steps: GateActionSteps): GateActions {
  const { patch, setPhase, gateRef, newAccount, wantsHistory, recoveryFromPin } = core;
  const { enterReady, reloadKnownAccounts, showKeyringUnavailable, signOut } = steps;
  return useMemo<GateActions>(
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
          const sources = await historySourcesToOffer();
          if (sources) {
            patch({ historyOffer: { user, sources } });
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
}

export interface GateListeners {
  sessionCheck: SessionCheck;
  onLock: () => Promise<void>;
  onDeviceRevokedRef: RefObject<(() => Promise<void>) | null>;
  // Fixed for the run: the program reads the server's file once, at start.
  setDamagedServerFile: (file: DamagedServerFile | null) => void;
}

/** The start's first check and the program's events the gate follows for the whole run. */
export function useGateListeners({ sessionCheck, onLock, onDeviceRevokedRef, setDamagedServerFile }: GateListeners) {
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
}

/**
 * "ready" without a user falls back to sign-in; the sign-in and PIN screens start with an
 * empty cache, so nothing of one account survives into the next. The call pages are fetched
 * once the ready interface is up; before that, the first screen the gate sets is drawn before
 * the ready interface itself is fetched.
 */
export function usePhaseUpkeep(
  { phase, setPhase }: GateCore,
  signedInUser: User | null,
  cache: { clear(): void },
  readyInterface: ReadyInterface | null,
) {
  useEffect(() => {
    if (phase === 'ready' && !signedInUser) setPhase('email-auth');
    if (phase === 'pin-entry' || phase === 'email-auth') {
      cache.clear();
      emojiUrls.reset();
    }
  }, [phase, signedInUser, cache, setPhase]);
  useEffect(() => {
    if (phase === 'ready') readyInterface?.preloadCallPages();
    else if (phase !== 'initializing') loadReadyInterfaceAfterPaint();
  }, [phase, readyInterface]);
}

/** The ready interface's router, new (starting at "/") for every entry into it. */
export function useReadyRouter(
  { phase, setPhase }: GateCore,
  signedInUser: User | null,
  readyInterface: ReadyInterface | null,
  onLock: () => Promise<void>,
) {
  return useMemo(
    () =>
      phase === 'ready' && signedInUser && readyInterface
        ? readyInterface.createAppRouter({ onLogout: () => setPhase('logout-confirm'), onLock: () => void onLock(), onDeleteAccount: () => setPhase('email-auth') })
        : null,
    // A new router (starting at "/") for every entry into the ready interface.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [phase === 'ready', signedInUser?.id, readyInterface],
  );
}

/** With a scripted transport (tests) the page offers a small hook to drive it. */
export function useDebugHook(router: ReturnType<typeof useReadyRouter>, phaseRef: RefObject<Phase>, actions: GateActions) {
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
  }, [router, actions, phaseRef]);
}
