// The reads of the direct-message, invite and report pages, with their cache keys, and the
// re-reads each change asks for.
import { useQuery, type QueryClient } from '@tanstack/react-query';
import { useMemo } from 'react';

import { invoke } from '../bridge/bridge';
import type { InviteLink } from '../invites/model';
import type { BlockedUser, DmChannelRecord } from './model';

const asArray = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function signedIn(userId: string | null | undefined): string {
  if (!userId) throw new Error('no signed-in user');
  return userId;
}

export const dmConversationsKey = (userId: string | undefined) => ['dm-conversations', userId];
export const dmRequestsKey = (userId: string | undefined) => ['dmRequests', userId];
export const blockedUsersKey = (userId: string | undefined) => ['blockedUsers', userId];
export const pendingInvitesKey = (userId: string | undefined) => ['group-invites', 'pending', userId];
export const joinRequestsKey = (groupId: string) => ['group-join-requests', groupId];
export const inviteLinksKey = (groupId: string) => ['group-invite-links', groupId];
export const linkPreviewKey = (token: string, userId: string | undefined) => ['invite-link-preview', token, userId];

/**
 * Pages that list these read them again whenever they open: without realtime notices that is
 * how a window learns of a DM, request or invite made elsewhere.
 */
export const ON_OPEN = { refetchOnMount: 'always' } as const;
type Opening = { refetchOnMount?: 'always' };

export function useDmChannels(userId: string | undefined, opening: Opening = {}) {
  return useQuery({
    ...opening,
    queryKey: dmConversationsKey(userId),
    enabled: !!userId,
    queryFn: async () => asArray<DmChannelRecord>(await invoke('list_dm_channels', { userId: signedIn(userId) })),
  });
}

export function useMessageRequests(userId: string | undefined, opening: Opening = {}) {
  return useQuery({
    ...opening,
    queryKey: dmRequestsKey(userId),
    enabled: !!userId,
    staleTime: 30_000,
    queryFn: async () => asArray<DmChannelRecord>(await invoke('list_dm_requests', { userId: signedIn(userId) })),
  });
}

export function useBlockedUsers(userId: string | undefined, opening: Opening = {}) {
  return useQuery({
    ...opening,
    queryKey: blockedUsersKey(userId),
    enabled: !!userId,
    queryFn: async () => asArray<BlockedUser>(await invoke('list_blocked_users', { userId: signedIn(userId) })),
  });
}

const NOBODY: ReadonlySet<string> = new Set();

/** The ids of the users the viewer blocked, for hiding their messages. */
export function useBlockedIds(userId: string | undefined): ReadonlySet<string> {
  const list = useBlockedUsers(userId).data;
  return useMemo(() => (list?.length ? new Set(list.map((b) => b.user_id)) : NOBODY), [list]);
}

export interface PeerVerification {
  verified?: boolean;
  key_changed?: boolean;
}

/** Verification state by peer user id; a build without safety numbers answers nothing. */
export function usePeerVerifications(enabled: boolean) {
  return useQuery({
    queryKey: ['safety', 'peer-verifications'],
    enabled,
    retry: false,
    queryFn: async () => {
      const raw = await invoke<unknown>('list_peer_verifications', {});
      const out: Record<string, PeerVerification> = {};
      if (Array.isArray(raw)) {
        for (const r of raw as Array<PeerVerification & { peer_user_id?: string; user_id?: string }>) {
          const id = r.peer_user_id ?? r.user_id;
          if (id) out[id] = r;
        }
      } else if (raw && typeof raw === 'object') Object.assign(out, raw);
      return out;
    },
  });
}

export interface JoinRequest {
  id: string;
  group_id: string;
  requester_id: string;
  requester_username?: string | null;
  status?: string;
}

/** The pending join requests of one group (the program lists every state). */
export async function readJoinRequests(groupId: string, userId: string | undefined): Promise<JoinRequest[]> {
  const list = asArray<JoinRequest>(await invoke('get_group_join_requests', { groupId, requesterId: signedIn(userId) }));
  return list.filter((r) => !r.status || r.status === 'pending');
}

export function useInviteLinks(groupId: string, userId: string | undefined) {
  return useQuery({
    queryKey: inviteLinksKey(groupId),
    enabled: !!userId,
    retry: false,
    queryFn: async () => asArray<InviteLink>(await invoke('list_group_invite_links', { groupId, userId: signedIn(userId) })),
  });
}

export interface PublicProfile {
  id: string;
  username?: string | null;
  preferred_name?: string | null;
}

/** Another person's public profile, cached a minute; shared by the pages that name people. */
export function publicProfileQuery(userId: string) {
  return {
    queryKey: ['user', 'public-profile', userId],
    staleTime: 60_000,
    retry: false,
    queryFn: async () => (await invoke<PublicProfile | null>('get_user_profile', { userId })) ?? null,
  };
}

export function useUserProfile(userId: string) {
  return useQuery(publicProfileQuery(userId));
}

/** After a block, an unblock or a report that blocks: requests, conversations and blocks. */
export function rereadAfterBlock(qc: QueryClient, userId: string | undefined) {
  for (const key of [dmRequestsKey(userId), dmConversationsKey(userId), blockedUsersKey(userId)]) void qc.invalidateQueries({ queryKey: key });
}
