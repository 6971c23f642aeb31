// The gate: decides which full-window screen is shown (start-up checks, sign-in, PIN,
// update, ready) and moves between phases.
import { RouterProvider } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke, listenSafe, onDeviceRevoked, onUpgradeRequired } from '../bridge/bridge';
import { currentLanguage, rememberedLanguage, switchLanguage } from '../i18n/i18n';
import { restoreWindowGeometry } from '../layout/windowGeometry';
import { setShortcutOverrides } from '../layout/shortcuts';
import { normalizePreferences, parsePreferencesText } from '../prefs/preferences';
import { queryClient } from '../queries';
import { createAppRouter, preloadCallPages } from '../router/routes';
import { appStore, type ClientPolicyStatus, type User } from '../state/appStore';
import { layoutStore } from '../state/layoutStore';
import { readLocal, writeLocal } from '../state/storage';
import { applyTheme, forgetBootLook, parseFontSize, setFontSize, themeFromPreferences } from '../theme/theme';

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
  | 'ready';

interface Session {
  id: string;
  email: string;
  username: string;
  new_secret_key?: string | null;
  enrollment_required?: boolean;
}

const userFrom = (s: Session): User => ({ id: s.id, email: s.email, username: s.username, created_at: 0, updated_at: 0 });
const fontSizeKey = (userId: string | null) => `venlox-font-size:${userId ?? 'anon'}`;

/** Applies the user's preferences: colours, skin, font size, shortcut overrides, panels. */
export function applyPreferences(userId: string, text: string | null) {
  const prefs = normalizePreferences(parsePreferencesText(text));
  applyTheme(themeFromPreferences(prefs), { remember: true });
  setShortcutOverrides(prefs.shortcut_overrides);
  layoutStore.applySidebarPreference(prefs.sidebar_open_by_default);
  const deviceSize = parseFontSize(readLocal(fontSizeKey(userId)));
  if (deviceSize !== null) setFontSize(deviceSize);
  else if (prefs.font_size !== null) {
    setFontSize(prefs.font_size);
    writeLocal(fontSizeKey(userId), String(prefs.font_size));
  }
  if (layoutStore.rememberedRightPanelOpen(userId) === null && prefs.right_panel_open_by_default !== null)
    layoutStore.setRightPanelOpen(userId, prefs.right_panel_open_by_default);
  return prefs;
}

function GateScreen({ title, body, children }: { title?: string; body?: string; children?: React.ReactNode }) {
  return (
    <div className="gate-screen" data-testid="gate-screen">
      <div className="gate-card">
        {title && <h1>{title}</h1>}
        {body && <p>{body}</p>}
        {children}
      </div>
    </div>
  );
}

function ClientBlockedScreen({ status, onCheckAgain }: { status: ClientPolicyStatus; onCheckAgain: () => void }) {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>('plugin:app|version').then(setVersion, () => setVersion(null));
  }, []);
  const installed = status.version ?? version ?? '?';
  return (
    <GateScreen title={t('clientBlocked.title')} body={status.message || t('clientBlocked.message')}>
      <p className="muted">
        {status.minimum
          ? t('clientBlocked.installedRequired', { version: installed, minimum: status.minimum })
          : t('clientBlocked.installed', { version: installed })}
      </p>
      <button type="button" className="btn btn-secondary btn-md" onClick={onCheckAgain}>
        {t('clientBlocked.checkAgain')}
      </button>
    </GateScreen>
  );
}

function AppGate() {
  const { t } = useTranslation();
  const [phase, setPhase] = useState<Phase>('initializing');
  const [notice, setNotice] = useState<string | null>(null);
  const checkRun = useRef(0);

  const enterReady = useCallback(async (user: User) => {
    setPhase('identity-setup');
    const remembered = rememberedLanguage(user.id) ?? rememberedLanguage(null);
    if (remembered && remembered !== currentLanguage()) await switchLanguage(remembered);
    const [, prefsText] = await Promise.all([
      invoke('initialize_identity', { userId: user.id }).catch((e) => console.error('[App] Failed to initialize identity:', e)),
      invoke<string | null>('get_preferences', { userId: user.id }).catch(() => null),
    ]);
    applyPreferences(user.id, prefsText ?? null);
    appStore.setCurrentUser(user);
    setPhase('ready');
  }, []);

  const sessionCheck = useCallback(
    async (options: { skipUpdate?: boolean } = {}) => {
      const run = ++checkRun.current;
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
            return;
          }
        }
        const updateProbe = (async () => {
          if (options.skipUpdate) return false;
          const managed = await invoke('detect_managed_install').catch(() => null);
          if (managed) return false;
          return !!(await invoke('check_for_update').catch(() => null));
        })();
        const sessionProbe = (async () => {
          const session = await invoke<Session | null>('get_session');
          if (!session) return { session: null };
          const registered = await invoke<boolean>('is_current_device_registered', { userId: session.id }).catch(() => true);
          if (registered === false || session.enrollment_required) return { session, registered };
          const unlock = await invoke<{ pin_set: boolean; is_unlocked: boolean }>('get_unlock_state');
          return { session, registered, unlock };
        })();
        sessionProbe.catch(() => {});
        if (await updateProbe) {
          await invoke('mark_update_required').catch(() => {});
          if (run === checkRun.current) setPhase('update-required');
          return;
        }
        const result = await sessionProbe;
        if (run !== checkRun.current) return;
        if (!result.session) {
          setPhase('email-auth');
          return;
        }
        const user = userFrom(result.session);
        if (result.registered === false) return void onDeviceRevokedRef.current?.();
        if (result.session.enrollment_required || !('unlock' in result) || !result.unlock) setPhase('enrollment-required');
        else if (result.unlock.pin_set && !result.unlock.is_unlocked) setPhase('pin-entry');
        else if (!result.unlock.pin_set) setPhase('pin-create');
        else await enterReady(user);
      } catch (e) {
        console.error('[App] Error checking session:', e);
        setPhase('email-auth');
      }
    },
    [enterReady],
  );

  const signOut = useCallback(async (deleteData: boolean) => {
    await invoke('logout', { deleteData }).catch((e) => console.error('Failed to logout:', e));
    if (deleteData) forgetBootLook();
    appStore.logout();
    setPhase('email-auth');
  }, []);

  const onDeviceRevokedRef = useRef<() => Promise<void>>(null);
  onDeviceRevokedRef.current = async () => {
    const revoked = await invoke<boolean>('is_current_device_revoked').catch(() => false);
    if (!revoked) return;
    console.warn('[App] this device was removed from the account — signing out');
    await invoke('logout', { deleteData: false }).catch((e) => console.error('Failed to logout a revoked device:', e));
    appStore.logout();
    setNotice(t('gate.deviceRemoved'));
    setPhase('email-auth');
  };

  const onLock = useCallback(async () => {
    if (!appStore.currentUser) return;
    await invoke('lock').catch((e) => console.error('[App] lock failed:', e));
    setPhase('pin-entry');
  }, []);

  useEffect(() => {
    void restoreWindowGeometry();
    void sessionCheck();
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

  useEffect(() => {
    if (phase === 'pin-entry' || phase === 'email-auth') queryClient.clear();
    if (phase === 'ready') preloadCallPages();
  }, [phase]);

  const router = useMemo(
    () =>
      phase === 'ready' && appStore.currentUser
        ? createAppRouter({ onLogout: () => setPhase('logout-confirm'), onLock: () => void onLock(), onDeleteAccount: () => setPhase('email-auth') })
        : null,
    // A new router (starting at "/") for every entry into the ready interface.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [phase === 'ready', appStore.currentUser?.id],
  );

  // With a scripted transport (tests) the page offers a small hook to drive it.
  useEffect(() => {
    if (router && window.__VENLOX_TRANSPORT__)
      (window as unknown as { __venloxDebug: unknown }).__venloxDebug = { invoke, navigate: (to: string) => router.navigate({ to }) };
  }, [router]);

  if (appStore.clientBlocked)
    return (
      <ClientBlockedScreen
        status={appStore.clientBlocked}
        onCheckAgain={() =>
          invoke<ClientPolicyStatus>('check_client_policy', { force: true }).then(
            (s) => {
              if (s?.blocked) appStore.setClientBlocked(s);
              else {
                appStore.setClientBlocked(null);
                if (phase === 'initializing') void sessionCheck();
              }
            },
            (e) => console.error('[client-policy] re-check failed:', e),
          )
        }
      />
    );
  if (phase === 'update-required' || appStore.updateRequired)
    return (
      <GateScreen title={t('clientBlocked.title')} body={t('notAvailable.body')}>
        <button
          type="button"
          className="btn btn-secondary btn-md"
          onClick={async () => {
            await invoke('clear_update_required').catch((e) => console.error('clear_update_required failed', e));
            appStore.setUpdateRequired(false);
            setPhase('initializing');
            void sessionCheck({ skipUpdate: true });
          }}
        >
          {t('update.continueWithout')}
        </button>
      </GateScreen>
    );
  if (phase === 'initializing') return <div className="gate-line">{t('initializing')}</div>;
  if (phase === 'identity-setup')
    return (
      <GateScreen title={t('gate.welcomeTitle')} body={t('gate.gettingReady')}>
        <span className="spinner spinner-lg" aria-hidden />
      </GateScreen>
    );
  if (phase === 'ready' && router) return <RouterProvider router={router} />;
  if (phase === 'logout-confirm')
    return (
      <GateScreen title={t('notAvailable.title')} body={t('notAvailable.body')}>
        <button type="button" className="btn btn-secondary btn-md" onClick={() => setPhase('ready')}>
          {t('goBack')}
        </button>
        <button type="button" className="btn btn-ghost btn-md" onClick={() => void signOut(false)}>
          {t('nav:home.logout')}
        </button>
      </GateScreen>
    );
  // Sign-in, PIN, enrollment and onboarding screens belong to the account pages, which this
  // build does not have yet.
  return (
    <GateScreen title={t('notAvailable.title')} body={notice ?? t('notAvailable.body')}>
      <div className="muted gate-phase">{phase}</div>
    </GateScreen>
  );
}

export default observer(AppGate);
