// The query cache and the program data that the frame itself shows (sidebar, status bar,
// home menu). Pages add their own queries under the same key families.
import { QueryClient, useQueries, useQuery } from '@tanstack/react-query';

import { invoke } from './bridge/bridge';
import { dmConversationsKey, joinRequestsKey, readJoinRequests } from './dms/queries';
import { toGroup, type Group } from './groups/model';
import { appStore } from './state/appStore';

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: {
      staleTime: 60_000,
      gcTime: 300_000,
      refetchOnWindowFocus: false,
      refetchOnReconnect: true,
      retry: 1,
    },
  },
});

// The user's queries run only once someone is signed in (`enabled`); a forced refetch
// before then fails the query instead of sending a call without its user.
function signedIn(userId: string | undefined): string {
  if (!userId) throw new Error('no signed-in user');
  return userId;
}

/** A group of the listing, with its channels and categories (see groups/model). */
export type SidebarGroup = Group;

export interface DmMember {
  user_id: string;
  username?: string | null;
  preferred_name?: string | null;
  avatar_url?: string | null;
}

export interface DmConversation {
  id: string;
  members: DmMember[];
}

export interface PendingInvite {
  id: string;
  group_id: string;
  group_name?: string | null;
  inviter_username?: string | null;
}

const asArray = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/** Whether the delivery service answers: asked again whenever something may have changed it. */
export const dsStatusKey = ['ds-status'] as const;

export const groupsWithChannelsKey = (userId: string | undefined) => ['groups', 'with-channels', userId];

export function useGroupsWithChannels(userId: string | undefined) {
  return useQuery({
    queryKey: groupsWithChannelsKey(userId),
    enabled: !!userId,
    queryFn: async () => asArray<Record<string, unknown>>(await invoke('list_user_groups_with_channels', { userId: signedIn(userId) })).map(toGroup),
  });
}

export function useDmConversations(userId: string | undefined) {
  return useQuery({
    queryKey: ['dm-conversations', userId],
    enabled: !!userId,
    queryFn: async () => asArray<DmConversation>(await invoke('list_dm_channels', { userId: signedIn(userId) })),
  });
}

/**
 * What the account database holds for the first screen after an unlock: the groups and DMs
 * of the saved directory go into the cache, where the sidebar draws them at once; marked
 * stale, they are replaced when the listings' own reads (which ask the service) answer.
 * Answers the locally kept preferences text (or null) and whether a saved directory was
 * found, which tells a device that has read from the service before from a first start.
 */
export async function seedSavedStart(qc: QueryClient, userId: string): Promise<{ preferences: string | null; listsSaved: boolean }> {
  const saved = await invoke<{ groups?: unknown; dms?: unknown; preferences?: unknown } | null>('get_saved_start', { userId }).catch((e) => {
    console.warn('[start] the saved lists could not be read:', e);
    return null;
  });
  if (!saved) return { preferences: null, listsSaved: false };
  if (Array.isArray(saved.groups))
    qc.setQueryData(groupsWithChannelsKey(userId), asArray<Record<string, unknown>>(saved.groups).map(toGroup), { updatedAt: 0 });
  if (Array.isArray(saved.dms)) qc.setQueryData(dmConversationsKey(userId), asArray<DmConversation>(saved.dms), { updatedAt: 0 });
  return {
    preferences: typeof saved.preferences === 'string' ? saved.preferences : null,
    listsSaved: Array.isArray(saved.groups) && Array.isArray(saved.dms),
  };
}

export function useDmRequests(userId: string | undefined) {
  return useQuery({
    queryKey: ['dmRequests', userId],
    enabled: !!userId,
    queryFn: async () => asArray<DmConversation & { created_by?: string }>(await invoke('list_dm_requests', { userId: signedIn(userId) })),
  });
}

export function usePendingInvites(userId: string | undefined) {
  return useQuery({
    queryKey: ['group-invites', 'pending', userId],
    enabled: !!userId,
    queryFn: async () => asArray<PendingInvite>(await invoke('get_pending_invites', { userId: signedIn(userId) })),
  });
}

export const unreadKey = (userId: string | undefined) => ['unread', 'counts', userId];

export function useUnreadCounts(userId: string | undefined) {
  return useQuery({
    queryKey: unreadKey(userId),
    enabled: !!userId,
    staleTime: 30_000,
    queryFn: async () => {
      const list = asArray<{ conversation_id: string; count: number }>(await invoke('get_unread_counts', { userId: signedIn(userId) }));
      appStore.hydrateUnread(list);
      return list;
    },
  });
}

/** Names shown for people: alias, then display name, then username, then the id. */
export function displayName(member: { user_id: string; alias?: string | null; preferred_name?: string | null; username?: string | null }) {
  return member.alias || member.preferred_name || member.username || member.user_id;
}

export function dmPartner(dm: DmConversation, selfId: string | undefined): DmMember | undefined {
  return dm.members.find((m) => m.user_id !== selfId) ?? dm.members[0];
}

interface UserProfile {
  id: string;
  username?: string | null;
  preferred_name?: string | null;
  avatar_url?: string | null;
}

/** The user's own profile; its name and avatar key are copied into the store whenever it loads. */
export function useOwnProfile(userId: string | undefined) {
  return useQuery({
    queryKey: ['user', 'profile', userId],
    enabled: !!userId,
    queryFn: async () => {
      const profile = await invoke<UserProfile | null>('get_user_profile', { userId: signedIn(userId) });
      if (profile) {
        appStore.setUsername(profile.username ?? null);
        appStore.setUserAvatarUrl(profile.avatar_url ?? null);
      }
      return profile;
    },
  });
}


/** Pending join requests of every group the user administers. */
export function useAdminJoinRequestCount(userId: string | undefined, groups: SidebarGroup[]) {
  const administered = groups.filter((g) => g.current_user_role === 'admin');
  return useQueries({
    queries: administered.map((g) => ({
      queryKey: joinRequestsKey(g.id),
      enabled: !!userId,
      staleTime: 30_000,
      queryFn: () => readJoinRequests(g.id, userId),
    })),
    combine: (results) => results.reduce((sum, r) => sum + (r.data ?? []).length, 0),
  });
}

export interface GroupMember {
  user_id: string;
  username?: string | null;
  display_name?: string | null;
  avatar_url?: string | null;
}

/** Members of every group; fetched only while `enabled` (the quick switcher is open). */
export function useMembersOfGroups(groups: SidebarGroup[], userId: string | undefined, enabled: boolean) {
  return useQueries({
    queries: groups.map((g) => ({
      queryKey: ['groups', g.id, 'members'],
      enabled: enabled && !!userId,
      queryFn: async () => asArray<GroupMember>(await invoke('get_group_members', { groupId: g.id, requesterId: signedIn(userId) })),
    })),
    combine: (results) => results.flatMap((r) => r.data ?? []),
  });
}
