// The group pages' reads and the one way their list changes are shown at once: the cached
// group is changed before the command, put back when it fails, and re-read either way.
import { useQuery, type QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';
import { groupsWithChannelsKey, useGroupsWithChannels } from '../queries';
import { bridgeAvailableKey, discordClaimsKey, type DiscordClaim } from './discordModel';
import { aliasesByUser, toMember, type Group, type LastMessageRow } from './model';

const asArray = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function signedIn(userId: string | null | undefined): string {
  if (!userId) throw new Error('no signed-in user');
  return userId;
}

/** One group of the user's listing, with the listing's loading and error state. */
export function useGroup(userId: string | undefined, groupId: string) {
  const query = useGroupsWithChannels(userId);
  return { ...query, group: query.data?.find((g) => g.id === groupId) };
}

export const membersKey = (groupId: string) => ['groups', groupId, 'members'];
export const aliasesKey = (groupId: string) => ['groups', 'aliases', groupId];
export const mutedKey = (userId: string | undefined) => ['groups', 'muted-channels', userId];
export const groupInvitesKey = (groupId: string) => ['group-invites', 'group', groupId];
export const myJoinRequestKey = (groupId: string, userId: string | undefined) => ['group-join-requests', 'my', groupId, userId];

export function useGroupMembers(groupId: string, userId: string | undefined) {
  return useQuery({
    queryKey: membersKey(groupId),
    enabled: !!userId,
    staleTime: 30_000,
    queryFn: async () => asArray<Record<string, unknown>>(await invoke('get_group_members', { groupId, requesterId: signedIn(userId) })).map(toMember),
  });
}

/** A group's aliases by user id, fresh for 30 s; shared by the pages and the notifications. */
export const aliasesQuery = (groupId: string, userId: string | null | undefined) => ({
  queryKey: aliasesKey(groupId),
  staleTime: 30_000,
  queryFn: async () => aliasesByUser(await invoke('list_group_aliases', { groupId, requesterId: signedIn(userId) })),
});

export function useGroupAliases(groupId: string, userId: string | undefined) {
  return useQuery({ ...aliasesQuery(groupId, userId), enabled: !!userId });
}

export function useMutedChannels(userId: string | undefined) {
  return useQuery({
    queryKey: mutedKey(userId),
    enabled: !!userId,
    staleTime: 60_000,
    queryFn: async () => new Set(asArray<unknown>(await invoke('list_muted_channels', { userId: signedIn(userId) })).filter((x): x is string => typeof x === 'string')),
  });
}

export interface GroupInvite {
  id: string;
  invitee_id: string;
  invitee_username?: string | null;
  invitee_preferred_name?: string | null;
  inviter_id?: string | null;
  inviter_username?: string | null;
  created_at?: string | number | null;
}

export function useGroupInvites(groupId: string, userId: string | undefined, enabled = true) {
  return useQuery({
    queryKey: groupInvitesKey(groupId),
    enabled: enabled && !!userId,
    staleTime: 30_000,
    retry: false,
    queryFn: async () => asArray<GroupInvite>(await invoke('list_group_invites', { groupId, userId: signedIn(userId) })),
  });
}

/** Re-reads both group lists (the listing with channels and every other key under "groups"). */
export const rereadGroups = (qc: QueryClient) => qc.invalidateQueries({ queryKey: ['groups'] });

/**
 * Shows `change` on the cached group at once, runs `send`, and puts the group back as it was
 * when it fails (the failure is passed on); `settle` may fold the answer into the cached group.
 * The listing is re-read afterwards in both cases.
 */
export async function changeGroupAtOnce<T>(
  qc: QueryClient,
  userId: string | undefined,
  groupId: string,
  change: (g: Group) => Group,
  send: () => Promise<T>,
  settle?: (g: Group, answer: T) => Group,
): Promise<T> {
  const key = groupsWithChannelsKey(userId);
  await qc.cancelQueries({ queryKey: key });
  const before = qc.getQueryData<Group[]>(key);
  const edit = (f: (g: Group) => Group) => qc.setQueryData<Group[]>(key, (list) => list?.map((g) => (g.id === groupId ? f(g) : g)));
  edit(change);
  try {
    const answer = await send();
    if (settle) edit((g) => settle(g, answer));
    return answer;
  } catch (e) {
    qc.setQueryData(key, before);
    throw e;
  } finally {
    void qc.invalidateQueries({ queryKey: ['groups'] });
  }
}

/**
 * The newest row of each conversation, by conversation id. Ids are sorted and de-duplicated
 * so that one batch is cached once; a build without the message reader answers nothing.
 */
export function useLastMessages(conversationIds: string[]) {
  const ids = [...new Set(conversationIds)].sort();
  return useQuery({
    queryKey: ['last-message', 'batch', ids],
    enabled: ids.length > 0,
    staleTime: 30_000,
    retry: false,
    queryFn: async () => {
      const rows = asArray<LastMessageRow>(await invoke('read_last_messages', { conversationIds: ids }));
      return Object.fromEntries(rows.filter((r) => r && typeof r.conversation_id === 'string').map((r) => [r.conversation_id, r]));
    },
  });
}

/** Whether this build can reach a Discord relay: asked once per ten minutes, never retried. */
export function useDiscordBridgeAvailable(enabled = true): boolean {
  const available = useQuery({
    queryKey: bridgeAvailableKey,
    staleTime: 600_000,
    retry: false,
    enabled,
    queryFn: () => invoke<boolean>('discord_bridge_available'),
  });
  return enabled && available.data === true;
}

/** The group's Discord claims, shared by the claims page and the rows of its conversations. */
export function useDiscordClaims(groupId: string | null, enabled = true) {
  return useQuery({
    queryKey: discordClaimsKey(groupId ?? ''),
    staleTime: 30_000,
    enabled: enabled && !!groupId,
    queryFn: () => invoke<DiscordClaim[]>('discord_claims', { groupId: groupId ?? '' }),
  });
}
