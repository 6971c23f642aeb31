// The duties the main layout keeps running while a user is signed in: catch-up and outbox,
// pending commits, the delivery service's reachability, unread counts and the syncs of read
// cursors and verifications, the taskbar and tray, notification settings, update checks,
// activity and presence, and the one-time ask for pending device approvals.
import { useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { reaction } from 'mobx';
import { useEffect, useMemo, useRef } from 'react';
import { useTranslation } from 'react-i18next';

import { check, getCurrentWindow, getVersion, invoke, listenSafe, setTrayLabels, setTrayUnread } from '../bridge/bridge';
import { isBuilt } from '../bridge/transport';
import { useMutedChannels } from '../groups/queries';
import { usePreferences } from '../prefs/usePreferences';
import { groupsWithChannelsKey, unreadKey, useDmRequests, useGroupsWithChannels } from '../queries';
import { appStore } from '../state/appStore';
import { activityStore, pushActivityReporter, realClock } from './activity';
import { enrollmentNotice, notifier, notifyEvent, syncNotifySettings } from './notify';
import { coalescingRunner } from './runners';
import { sessionStatus } from './sessionStatus';
import { dsStatusKey, firstChannelsSignature, flushOutbox, offlineRefresh, processFirstChannelCommits, signInCatchUp } from './sync';
import { Taskbar, type Platform } from './taskbar';
import { startUpdatePoller } from './updatePoller';
import { voiceController } from '../voice/voiceSession';

const platform = () => (document.documentElement.dataset.platform ?? 'unknown') as Platform;


/** Reads the unread counts afresh into the store; the alert goes when its room is now read. */
async function refreshUnread(queryClient: QueryClient, userId: string, changed: string[]) {
  const list = await queryClient.fetchQuery({
    queryKey: unreadKey(userId),
    staleTime: 0,
    queryFn: async () => {
      const answer = await invoke('get_unread_counts', { userId });
      return Array.isArray(answer) ? (answer as Array<{ conversation_id: string; count: number }>) : [];
    },
  });
  appStore.hydrateUnread(list);
  appStore.clearAlertIfRead(changed);
}

/** The read-cursor and verification syncs of one user, one round at a time each. */
export function syncRunners(queryClient: QueryClient, userId: string) {
  const rounds = (command: 'refresh_read_cursors' | 'refresh_verifications', skipped: string) => async () => {
    // A sync this build has no body for is not asked for at every round.
    if (!isBuilt(command)) return [];
    try {
      const answer = await invoke(command, { userId });
      return Array.isArray(answer) ? (answer as unknown[]) : [];
    } catch (e) {
      console.warn(skipped, e);
      return [];
    }
  };
  return {
    readCursors: coalescingRunner(rounds('refresh_read_cursors', 'read-cursor sync skipped'), (changed) =>
      refreshUnread(queryClient, userId, changed.filter((c): c is string => typeof c === 'string')).catch((e) =>
        console.warn('[unread] refresh after the cursor sync failed:', e),
      ),
    ),
    verifications: coalescingRunner(rounds('refresh_verifications', 'verification sync skipped'), () =>
      Promise.allSettled([
        queryClient.refetchQueries({ queryKey: ['safety', 'peer-verifications'] }),
        queryClient.refetchQueries({ queryKey: ['safety', 'number'] }),
      ]),
    ),
  };
}

export type SyncRunners = ReturnType<typeof syncRunners>;

/** Fetches a served icon once, as the bytes the shell decodes. */
async function loadIcon(path: string): Promise<string> {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

/** Catching up at sign-in, the message requests among the unread, and the pending commits of the groups. */
function useSignInSync(queryClient: QueryClient, userId: string | null) {
  const groups = useGroupsWithChannels(userId ?? undefined).data;
  const requests = useDmRequests(userId ?? undefined).data;
  // Sign-in: catch every group up, then flush; a network that comes back flushes again.
  useEffect(() => {
    if (!userId) return;
    void signInCatchUp(queryClient, userId, (on) => sessionStatus.setSyncing(on));
    const onOnline = () => void flushOutbox(queryClient);
    window.addEventListener('online', onOnline);
    return () => {
      window.removeEventListener('online', onOnline);
      sessionStatus.reset();
    };
  }, [queryClient, userId]);

  // Waiting message requests count among the unread (the sidebar, the status bar, the taskbar).
  useEffect(() => appStore.setDmRequestIds((requests ?? []).map((r) => r.id)), [requests]);

  // The store's groups and channels (the voice panel and bar name their channel from them)
  // follow every listing, not only a change of first channels: the saved start lists a group
  // as it was when last read, without a channel added since, and the fresh listing that brings
  // that channel leaves the first channels as they were.
  useEffect(() => {
    if (userId && groups) appStore.setGroupsWithChannels(groups);
  }, [userId, groups]);

  // Pending commits whenever the set of groups and their first channels changes.
  const signature = groups ? firstChannelsSignature(groups) : null;
  useEffect(() => {
    if (!userId || !groups || signature === null) return;
    void processFirstChannelCommits(userId, groups);
    // The groups themselves are read through the signature.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userId, signature]);
}

/** The delivery service's reachability, and the lists read again while it is not reached. */
function useDeliveryReachability(queryClient: QueryClient, userId: string | null) {
  // Whether the delivery service answers; asked again whenever the lists finish loading.
  const status = useQuery({
    queryKey: dsStatusKey,
    enabled: !!userId,
    staleTime: 0,
    queryFn: async () => {
      const answer = await invoke<{ offline?: boolean } | null>('ds_status');
      return { offline: answer?.offline === true };
    },
  });
  useEffect(() => sessionStatus.setOffline(status.data?.offline === true), [status.data]);
  useEffect(() => {
    if (!userId) return;
    const watched = [groupsWithChannelsKey(userId), ['groups', 'user', userId], ['dm-conversations', userId]].map((k) => JSON.stringify(k));
    return queryClient.getQueryCache().subscribe((event) => {
      if (event.type !== 'updated' || (event.action.type !== 'success' && event.action.type !== 'error')) return;
      if (watched.includes(JSON.stringify(event.query.queryKey))) void queryClient.refetchQueries({ queryKey: dsStatusKey });
    });
  }, [queryClient, userId]);
  useEffect(() => {
    if (!userId) return;
    const refreshWhileOffline = () => {
      if (sessionStatus.offline) void offlineRefresh(queryClient);
    };
    window.addEventListener('online', refreshWhileOffline);
    window.addEventListener('focus', refreshWhileOffline);
    return () => {
      window.removeEventListener('online', refreshWhileOffline);
      window.removeEventListener('focus', refreshWhileOffline);
    };
  }, [queryClient, userId]);
}

/** The sync rounds of read cursors and verifications. */
function useSyncRounds(runners: SyncRunners | null) {
  // Read cursors and verifications: at sign-in and on every window focus.
  useEffect(() => {
    if (!runners) return;
    const both = () => {
      void runners.readCursors();
      void runners.verifications();
    };
    both();
    window.addEventListener('focus', both);
    return () => window.removeEventListener('focus', both);
  }, [runners]);
}

/** The taskbar and the tray: the unread total, the menu's texts and the call's microphone. */
function useTaskbarAndTray() {
  const { t, i18n } = useTranslation('nav');
  // Taskbar icon and badge, and the tray's unread state, follow the total and the language.
  const taskbar = useMemo(
    () =>
      new Taskbar(platform(), {
        setBadgeCount: (count) => getCurrentWindow().setBadgeCount(count),
        setIcon: (path, png) => getCurrentWindow().setIcon(path, png as string),
        loadIcon,
        setTrayUnread,
      }),
    [],
  );
  const tRef = useRef(t);
  tRef.current = t;
  useEffect(() => {
    const apply = (total: number) => void taskbar.update(total, tRef.current('tray.unread', { count: total }));
    apply(appStore.totalUnread);
    const off = reaction(() => appStore.totalUnread, apply);
    return () => {
      off();
    };
  }, [taskbar, i18n.language]);
  useEffect(() => () => void taskbar.update(0, null), [taskbar]);

  // Tray menu texts at start and on every language change; the mute entry follows the voice state.
  useEffect(() => {
    let cancelled = false;
    void getVersion()
      .catch(() => __VENLOX_VERSION__)
      .then((version) => {
        if (cancelled) return;
        const labels = {
          open: t('tray.open'),
          muteMic: t('tray.muteMic'),
          unmuteMic: t('tray.unmuteMic'),
          muteMicIdle: t('tray.muteMicIdle'),
          version: t('tray.version', { version }),
          quit: t('tray.quit'),
        };
        return setTrayLabels(labels).catch((e) => console.warn('[tray] tray_set_labels failed:', e));
      });
    return () => {
      cancelled = true;
    };
  }, [t, i18n.language]);
  useEffect(
    () =>
      reaction(
        () => {
          const v = appStore.voiceState;
          const inCall = v.kind === 'joined';
          return { inCall, muted: inCall && (v as { muted?: unknown }).muted === true };
        },
        (s) => void invoke('tray_set_voice_state', s).catch((e) => console.warn('[tray] tray_set_voice_state failed:', e)),
        { fireImmediately: true, equals: (a, b) => a.inCall === b.inCall && a.muted === b.muted },
      ),
    [],
  );
  // The tray's "Mute mic" toggles the microphone of the running call, as the call's own button does.
  useEffect(() => listenSafe('tray:requestToggleMute', () => void voiceController.toggleMute()), []);
}

/** The notification settings and the muted rooms. */
function useNotifySettings(userId: string | null) {
  const { preferences } = usePreferences();
  const muted = useMutedChannels(userId ?? undefined).data;
  // Notification settings follow the preferences and the user; muted rooms follow their query.
  useEffect(() => {
    void syncNotifySettings(notifier, userId, preferences);
  }, [userId, preferences]);
  useEffect(() => notifier.setMutedRooms(muted ?? []), [muted]);
}

/** Update checks, woken by focus and by the window being shown. */
function useUpdateChecks() {
  // Update checks.
  useEffect(() => {
    const poller = startUpdatePoller(
      async () => (await check())?.version ?? null,
      (v) => appStore.setAvailableUpdateVersion(v),
      realClock,
    );
    const wake = () => {
      if (document.visibilityState !== 'hidden') poller.wake();
    };
    window.addEventListener('focus', wake);
    document.addEventListener('visibilitychange', wake);
    return () => {
      window.removeEventListener('focus', wake);
      document.removeEventListener('visibilitychange', wake);
      poller.stop();
    };
  }, []);
}

/** Activity and presence, reported as they change. */
function useActivityAndPresence(userId: string | null) {
  // Activity and presence.
  useEffect(() => {
    if (!userId) return;
    activityStore.setFocused(document.hasFocus());
    activityStore.setVisible(document.visibilityState !== 'hidden');
    activityStore.recordInput();
    const report = pushActivityReporter(
      (active) => void (isBuilt('report_push_activity') && invoke('report_push_activity', { userId, active }).catch(() => {})),
      () => Date.now(),
    );
    const input = () => activityStore.recordInput();
    const focus = () => activityStore.setFocused(true);
    const blur = () => activityStore.setFocused(false);
    const visibility = () => activityStore.setVisible(document.visibilityState !== 'hidden');
    const hide = () => report(false);
    const kinds = ['pointerdown', 'pointermove', 'keydown', 'wheel', 'touchstart'] as const;
    for (const k of kinds) window.addEventListener(k, input, { capture: true, passive: true });
    window.addEventListener('focus', focus);
    window.addEventListener('blur', blur);
    document.addEventListener('visibilitychange', visibility);
    window.addEventListener('pagehide', hide);
    const offReport = reaction(
      () => [activityStore.isActive, activityStore.lastInputAt] as const,
      ([active]) => report(active),
      { fireImmediately: true },
    );
    const offPresence = reaction(
      () => activityStore.presenceActive,
      (active) => void invoke('set_presence_active', { active }).catch(() => {}),
      { fireImmediately: true },
    );
    return () => {
      offReport();
      offPresence();
      for (const k of kinds) window.removeEventListener(k, input, { capture: true });
      window.removeEventListener('focus', focus);
      window.removeEventListener('blur', blur);
      document.removeEventListener('visibilitychange', visibility);
      window.removeEventListener('pagehide', hide);
      activityStore.stop();
      report(false);
    };
  }, [userId]);
}

/** A device that asked to join while this one was away: the approval prompt, once. */
function usePendingApprovalPrompt(userId: string | null) {
  // A device that asked to join while this one was away: the approval prompt, once.
  useEffect(() => {
    if (!userId) return;
    void invoke<Array<{ request_id?: string; new_device_id?: string }>>('list_pending_enrollment_requests', { userId })
      .then((pending) => {
        const first = Array.isArray(pending) ? pending[0] : undefined;
        if (first?.request_id && first.new_device_id)
          notifyEvent('enrollment', enrollmentNotice({ requestId: first.request_id, newDeviceId: first.new_device_id }));
      })
      .catch((e) => console.warn('[realtime] enrollment poll fallback failed:', e));
  }, [userId]);
}

export function useBackgroundDuties(userId: string | null): SyncRunners | null {
  const queryClient = useQueryClient();
  const runners = useMemo(() => (userId ? syncRunners(queryClient, userId) : null), [queryClient, userId]);
  useSignInSync(queryClient, userId);
  useDeliveryReachability(queryClient, userId);
  useSyncRounds(runners);
  useTaskbarAndTray();
  useNotifySettings(userId);
  useUpdateChecks();
  useActivityAndPresence(userId);
  usePendingApprovalPrompt(userId);
  return runners;
}
