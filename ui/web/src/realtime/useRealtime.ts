// The realtime subscription of a signed-in session: the rooms the program is asked to join,
// the event channel, and the reactions of the handler, which read the current state when
// each event arrives.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useMemo, useRef } from 'react';

import { Channel, invoke } from '../bridge/bridge';
import { activityStore } from '../duties/activity';
import { notifyEvent } from '../duties/notify';
import { flushOutbox, offlineRefresh } from '../duties/sync';
import type { SyncRunners } from '../duties/useBackgroundDuties';
import { warmUpVoice } from '../duties/voiceWarmUp';
import { historyRunners } from '../history/runners';
import { dsStatusKey, useDmConversations, useGroupsWithChannels } from '../queries';
import { appStore } from '../state/appStore';
import { conversationLabels, handleRealtimeEvent, type RealtimeContext, type RealtimeEvent } from './handler';

/** The rooms of a session: every group, every direct conversation and the user's inbox. */
export const realtimeRooms = (userId: string, groupIds: string[], dmIds: string[]) => [...groupIds, ...dmIds, `inbox-${userId}`];

const voiceChannelId = () => (appStore.voiceState.kind === 'idle' ? null : appStore.voiceState.channelId);

export function useRealtime(userId: string | null, runners: SyncRunners | null) {
  const queryClient = useQueryClient();
  const groups = useGroupsWithChannels(userId ?? undefined).data;
  const dms = useDmConversations(userId ?? undefined).data;
  const labels = useMemo(() => conversationLabels(groups ?? [], dms ?? [], userId), [groups, dms, userId]);
  const current = useRef({ labels, runners });
  current.current = { labels, runners };

  // One subscription per signed-in user; the welcomes are asked once at its start.
  useEffect(() => {
    if (!userId) return;
    const ctx: RealtimeContext = {
      queryClient,
      userId: () => appStore.currentUser?.id ?? null,
      windowActive: () => activityStore.isActive,
      selectedChannelId: () => appStore.selectedChannelId,
      selectedConversationId: () => appStore.selectedConversationId,
      voiceChannelId,
      label: (id) => current.current.labels.get(id),
      notify: notifyEvent,
      flushOutbox: () => flushOutbox(queryClient),
      offlineRefresh: () => offlineRefresh(queryClient),
      isOffline: () => queryClient.getQueryData<{ offline?: boolean }>(dsStatusKey)?.offline === true,
      syncReadCursors: async () => current.current.runners?.readCursors(),
      syncVerifications: async () => current.current.runners?.verifications(),
      advanceHistoryTransfer: (transferId, word) => void historyRunners.advance(transferId, word),
      warmUpVoice: (room) => {
        const id = appStore.currentUser?.id;
        if (id) warmUpVoice(room, id, appStore.username ?? id);
      },
    };
    let live = true;
    const channel = new Channel<RealtimeEvent>((event) => {
      if (live) void handleRealtimeEvent(ctx, event).catch((e) => console.warn('[realtime] handling an event failed:', e));
    });
    invoke('subscribe_realtime', { onEvent: channel }).catch((e) => console.warn('[realtime] subscribe_realtime failed:', e));
    invoke('poll_mls_welcomes', { userId }).catch((e) => console.warn('[realtime] startup poll_mls_welcomes failed:', e));
    return () => {
      live = false;
      invoke('connect_rooms', { roomIds: [], userId, username: appStore.username || appStore.currentUser?.username || userId }).catch((e) =>
        console.warn('[realtime] connect_rooms failed:', e),
      );
    };
  }, [queryClient, userId]);

  // The room list follows the groups, the conversations, the user and the user's name.
  const username = appStore.username || appStore.currentUser?.username || userId;
  const roomKey = userId && groups && dms ? realtimeRooms(userId, groups.map((g) => g.id), dms.map((d) => d.id)).join('\n') : null;
  useEffect(() => {
    if (!userId || roomKey === null || !username) return;
    invoke('connect_rooms', { roomIds: roomKey.split('\n'), userId, username }).catch((e) => console.warn('[realtime] connect_rooms failed:', e));
  }, [userId, roomKey, username]);
}
