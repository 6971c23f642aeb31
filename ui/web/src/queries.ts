// The query cache and the program data that the frame itself shows (sidebar, status bar,
// home menu). Pages add their own queries under the same key families.
import { QueryClient, useQuery } from '@tanstack/react-query';

import { invoke } from './bridge/bridge';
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

export interface SidebarChannel {
  id: string;
  name: string;
  slug?: string | null;
  kind?: string;
}

export interface SidebarGroup {
  id: string;
  name: string;
  slug?: string | null;
  role?: string | null;
  channels: SidebarChannel[];
}

export interface DmMember {
  user_id: string;
  username?: string | null;
  preferred_name?: string | null;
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

export function useGroupsWithChannels(userId: string | undefined) {
  return useQuery({
    queryKey: ['groups', 'with-channels', userId],
    enabled: !!userId,
    queryFn: async () =>
      asArray<Record<string, unknown>>(await invoke('list_user_groups_with_channels', { userId })).map(
        (g): SidebarGroup => ({
          id: String(g.id),
          name: String(g.name ?? ''),
          slug: (g.slug as string) ?? null,
          role: (g.role as string) ?? null,
          channels: asArray<SidebarChannel>(g.channels),
        }),
      ),
  });
}

export function useDmConversations(userId: string | undefined) {
  return useQuery({
    queryKey: ['dm-conversations', userId],
    enabled: !!userId,
    queryFn: async () => asArray<DmConversation>(await invoke('list_dm_channels', { userId })),
  });
}

export function useDmRequests(userId: string | undefined) {
  return useQuery({
    queryKey: ['dmRequests', userId],
    enabled: !!userId,
    queryFn: async () => asArray<DmConversation & { created_by?: string }>(await invoke('list_dm_requests', { userId })),
  });
}

export function usePendingInvites(userId: string | undefined) {
  return useQuery({
    queryKey: ['group-invites', 'pending', userId],
    enabled: !!userId,
    queryFn: async () => asArray<PendingInvite>(await invoke('get_pending_invites', { userId })),
  });
}

export function useUnreadCounts(userId: string | undefined) {
  return useQuery({
    queryKey: ['unread', 'counts', userId],
    enabled: !!userId,
    queryFn: async () => {
      const list = asArray<{ conversation_id: string; count: number }>(await invoke('get_unread_counts', { userId }));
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
