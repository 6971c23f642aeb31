// Who a forwarded Discord author is in this group: the member holding an accepted claim on that
// Discord account. One read of the group's claims serves every row of its conversations, and it
// is made only where the bridge can be reached at all.
import { useMemo } from 'react';

import type { DiscordClaim } from '../groups/discordModel';
import { useDiscordBridgeAvailable, useDiscordClaims } from '../groups/queries';
import type { MessageOrigin } from './message';
import type { PersonInfo } from './rowModel';

const NOBODY: ReadonlyMap<string, string> = new Map();

/** The claiming member of each claimed Discord account, by Discord user id; pending claims hold none. */
export function claimersOf(claims: readonly DiscordClaim[] | undefined): ReadonlyMap<string, string> {
  if (!claims?.length) return NOBODY;
  const out = new Map<string, string>();
  for (const c of claims) if (c.accepted && c.discordUserId && c.userId) out.set(c.discordUserId, c.userId);
  return out;
}

/**
 * The member who claimed a forwarded message's author. Only Discord authors are claimed, and
 * only on a message a bot of the group sent (the bridge): an admin's import or anyone else's
 * row naming a claimed Discord account is never shown as that member.
 */
export function claimerOf(
  m: { origin?: MessageOrigin; sender_id: string },
  claimers: ReadonlyMap<string, string>,
  people: ReadonlyMap<string, PersonInfo>,
): string | null {
  if (m.origin?.source !== 'discord' || people.get(m.sender_id)?.is_bot !== true) return null;
  return claimers.get(m.origin.author_id) ?? null;
}

/**
 * The name a claimed author is shown under: the claimer's alias, display name or username. A
 * claimer who is not among the conversation's people (gone, or not read yet) gives no name, and
 * the row keeps the author's own.
 */
export function claimerName(claimer: string | null, people: ReadonlyMap<string, PersonInfo>): string | null {
  if (!claimer) return null;
  const p = people.get(claimer);
  if (!p) return null;
  return p.alias || p.display_name || p.username || claimer;
}

/** The group's claimers for its conversations' rows; none outside a group or without the bridge. */
export function useDiscordClaimers(groupId: string | null): ReadonlyMap<string, string> {
  const available = useDiscordBridgeAvailable(!!groupId);
  const claims = useDiscordClaims(groupId, available);
  const data = available && groupId ? claims.data : undefined;
  // Kept while the claims are unchanged, so the rows are not drawn again on every render.
  return useMemo(() => claimersOf(data), [data]);
}
