import { useQueryClient } from '@tanstack/react-query';
import { useNavigate, useRouterState } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';

import { Icon } from '../components/Icon';
import { sessionStatus } from '../duties/sessionStatus';
import { offlineRefresh } from '../duties/sync';
import { strictHoldText, useOverlayStatus } from '../prefs/overlayStatus';
import { displayName, useAdminJoinRequestCount, useDmConversations, useDmRequests, useGroupsWithChannels, usePendingInvites } from '../queries';
import { useRunningVersion } from '../shell/runningVersion';
import { alertSeenAt, alertTarget, appStore } from '../state/appStore';
import { toggleCamera, toggleScreenShare } from '../video/videoActions';
import { sessionVideo } from '../voice/VideoControls';

/** A failed share or camera of the joined session, whose message the bar shows until dismissed. */
function failedVideo(): { kind: 'share' | 'camera'; text: string } | null {
  const { share, camera } = sessionVideo();
  if (share.kind === 'failed') return { kind: 'share', text: share.error };
  if (camera.kind === 'failed') return { kind: 'camera', text: camera.error };
  return null;
}

const shown = (n: number) => (n <= 0 ? '' : n > 99 ? '99' : String(n));

function StatusBar() {
  const queryClient = useQueryClient();
  const { t } = useTranslation('nav');
  const navigate = useNavigate();
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const runningVersion = useRunningVersion();
  const userId = appStore.currentUser?.id;
  const groups = useGroupsWithChannels(userId).data ?? [];
  const dms = useDmConversations(userId).data ?? [];
  const requests = useDmRequests(userId).data ?? [];
  const invites = usePendingInvites(userId).data ?? [];
  const groupUnread = appStore.unreadFor(groups.flatMap((g) => g.channels.map((c) => c.id)));
  const dmUnread = appStore.unreadForDms(dms.map((d) => d.id));
  const alert = appStore.statusBarAlert;
  const joinRequests = useAdminJoinRequestCount(userId, groups);
  const call = appStore.incomingCall;
  const videoError = failedVideo();
  // Unreached because strict network privacy has no relay to send through: the bar says
  // that, not that the service is down.
  const { t: settingsText } = useTranslation('settings');
  const overlay = useOverlayStatus(sessionStatus.offline);
  const strictHeld = sessionStatus.offline ? strictHoldText(overlay.data, settingsText) : null;

  useEffect(() => {
    if (alert) return;
    const request = requests[0];
    if (request) {
      const creator = request.members.find((m) => m.user_id === request.created_by) ?? request.members[0];
      appStore.setStatusBarAlert({ senderUsername: creator ? displayName(creator) : t('status.someone'), roomId: request.id, readable: false });
    } else if (invites[0]) {
      const i = invites[0];
      appStore.setStatusBarAlert({ senderUsername: i.inviter_username || i.group_name || t('status.someone'), roomId: i.group_id, readable: false, kind: 'invite' });
    }
  }, [alert, requests, invites, t]);

  useEffect(() => {
    if (alert && alertSeenAt(alert, pathname)) appStore.setStatusBarAlert(null);
  }, [alert, pathname]);

  const counters: Array<[string, string, number, string]> = [
    ['hash', 'status.unreadGroups', groupUnread, '/groups'],
    ['at', 'status.unreadDms', dmUnread, '/dms'],
    ['inbox', 'status.joinRequests', joinRequests, '/join-requests'],
    ['mail', 'status.invites', invites.length, '/invites'],
  ];
  return (
    <footer className="status-bar" data-testid="status-bar">
      <div className="status-left">
        {counters.map(([icon, key, count, to]) => (
          <button key={key} type="button" className="status-counter" title={t(key)} aria-label={t(key)} onClick={() => navigate({ to })}>
            <Icon name={icon} size={13} />
            <span>{shown(count)}</span>
          </button>
        ))}
      </div>
      <div className="status-right">
        {appStore.availableUpdateVersion && (
          <button type="button" className="status-item accent" onClick={() => navigate({ to: '/update' })}>
            {t('status.updateAvailable')}
          </button>
        )}
        {call ? (
          <span className="status-item accent">
            <button type="button" className="blink" onClick={() => navigate({ to: '/incoming-call/$callId', params: { callId: call.callId } })}>
              @<bdi>{call.callerUsername}</bdi>
            </button>
            <button type="button" aria-label={t('status.decline')} onClick={() => appStore.setIncomingCall(null)}>
              <Icon name="x" size={12} />
            </button>
          </span>
        ) : appStore.voiceError ? (
          <span className="status-item danger">
            {appStore.voiceError}
            <button type="button" aria-label={t('status.dismiss')} onClick={() => appStore.setVoiceError(null)}>
              <Icon name="x" size={12} />
            </button>
          </span>
        ) : videoError ? (
          <span className="status-item danger" data-testid={`${videoError.kind}-error`}>
            {videoError.text}
            <button type="button" aria-label={t('status.dismiss')} onClick={() => void (videoError.kind === 'share' ? toggleScreenShare() : toggleCamera())}>
              <Icon name="x" size={12} />
            </button>
          </span>
        ) : alert ? (
          <button
            type="button"
            className="status-item accent blink"
            onClick={() => {
              appStore.setStatusBarAlert(null);
              navigate({ to: alertTarget(alert) });
            }}
          >
            @<bdi>{alert.senderUsername}</bdi>
          </button>
        ) : sessionStatus.offline ? (
          <span className="status-item danger" data-testid="offline-status">
            <span className="status-text" title={strictHeld ?? undefined}>
              {strictHeld ?? t('status.offline')}
            </span>
            <button
              type="button"
              disabled={sessionStatus.retrying}
              onClick={() => {
                sessionStatus.setRetrying(true);
                void offlineRefresh(queryClient).finally(() => sessionStatus.setRetrying(false));
              }}
            >
              {sessionStatus.retrying && <span className="spinner" aria-hidden />} {t('status.retry')}
            </button>
          </span>
        ) : sessionStatus.syncing ? (
          <span className="status-item" data-testid="syncing-status">
            <span className="spinner" aria-hidden /> {t('status.syncing')}
          </span>
        ) : null}
        <span className="status-version" data-testid="status-version">v{runningVersion}</span>
      </div>
    </footer>
  );
}

export default observer(StatusBar);
