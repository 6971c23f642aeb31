// Who may appear in a conversation, by user id: members of the channel's group with their
// aliases, roles and join times, or the members of a direct message.
import { useMemo } from 'react';

import { timeMillis, type DmMemberRecord } from '../dms/model';
import { useGroupAliases, useGroupMembers } from '../groups/queries';
import type { PersonInfo } from './rowModel';

export interface ConversationPeople {
  people: ReadonlyMap<string, PersonInfo>;
  adminIds: ReadonlySet<string>;
}

export function useChannelPeople(groupId: string, userId: string | undefined): ConversationPeople {
  const members = useGroupMembers(groupId, userId).data;
  const aliases = useGroupAliases(groupId, userId).data;
  return useMemo(() => {
    const people = new Map<string, PersonInfo>();
    const adminIds = new Set<string>();
    for (const m of members ?? []) {
      people.set(m.user_id, {
        alias: aliases?.[m.user_id]?.display_name ?? null,
        display_name: m.display_name,
        username: m.username,
        is_bot: m.is_bot,
        joined_at: m.joined_at ? timeMillis(m.joined_at) || null : null,
        avatar_url: m.avatar_url,
        alias_avatar_url: aliases?.[m.user_id]?.avatar_url ?? null,
      });
      if (m.role === 'admin' || m.role === 'owner') adminIds.add(m.user_id);
    }
    return { people, adminIds };
  }, [members, aliases]);
}

export function dmPeople(members: DmMemberRecord[] | undefined): ConversationPeople {
  const people = new Map<string, PersonInfo>();
  for (const m of members ?? []) people.set(m.user_id, { display_name: m.preferred_name ?? null, username: m.username ?? null, avatar_url: m.avatar_url ?? null });
  return { people, adminIds: new Set() };
}

/** What a direct message's view takes from its members: who may appear, the viewer's peers and the member count. */
export function dmViewInputs(members: DmMemberRecord[] | undefined, viewerId: string | undefined) {
  return {
    people: dmPeople(members).people,
    peerIds: (members ?? []).map((m) => m.user_id).filter((id) => id !== viewerId),
    memberCount: members?.length ?? 2,
  };
}
