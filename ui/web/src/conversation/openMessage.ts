// Opening a message by conversation and message id (saved messages, message links): only
// when this device holds it there. The conversation view scrolls to it and highlights it.
import type { QueryClient } from '@tanstack/react-query';

import type { Group } from '../groups/model';
import { groupsWithChannelsKey } from '../queries';
import { jumpRequest } from './jumpRequest';
import { resolveMessage } from './permalink';

type Navigate = (to: { to: string; params: Record<string, string> }) => unknown;
type Found = { conversationId: string; messageId: string };

/** Asks for the jump, then opens the channel of one of the user's groups, else the direct conversation. */
export function openHeldMessage(qc: QueryClient, viewerId: string | undefined, navigate: Navigate, found: Found): void {
  jumpRequest.request(found.conversationId, found.messageId);
  const groups = qc.getQueryData<Group[]>(groupsWithChannelsKey(viewerId)) ?? [];
  const group = groups.find((g) => g.channels.some((c) => c.id === found.conversationId));
  if (group) void navigate({ to: '/groups/$groupId/channels/$channelId', params: { groupId: group.id, channelId: found.conversationId } });
  else void navigate({ to: '/dms/$conversationId', params: { conversationId: found.conversationId } });
}

/** Opens the message when this device holds it in that conversation; false when it does not. */
export async function openMessage(qc: QueryClient, viewerId: string | undefined, navigate: Navigate, conversationId: string, messageId: string): Promise<boolean> {
  const found = await resolveMessage(conversationId, messageId);
  if (found) openHeldMessage(qc, viewerId, navigate, found);
  return found !== null;
}
