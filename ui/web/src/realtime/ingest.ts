// Fetching and decrypting what a realtime event says arrived for one conversation. It is not
// paced (the event is news), but it sets the conversation's pace so that the message pages
// skip their own ingest for the next 5 s; the offline refresh restarts every pace.
import type { QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';
import { conversationKey, ingestPacer } from '../conversation/ingestPacing';

export const resetIngestPacing = () => ingestPacer.connectionBack();

/** A new message row as an ingest returns it (other fields are the message pages' own). */
export interface IngestedRow {
  conversation_id?: string;
  sender_id?: string;
  sender_username?: string | null;
  [k: string]: unknown;
}

export type IngestTarget = { channelId: string } | { dmId: string };

/**
 * Ingests one conversation and returns its new rows (none on failure), then invalidates its
 * pages whatever happened, so that they reread what the program already stored.
 */
export async function ingestConversation(queryClient: QueryClient, userId: string, target: IngestTarget): Promise<IngestedRow[]> {
  const id = 'channelId' in target ? target.channelId : target.dmId;
  ingestPacer.record(conversationKey('channelId' in target ? { kind: 'channel', channelId: id } : { kind: 'dm', conversationId: id }));
  const command = 'channelId' in target ? 'ingest_channel_envelopes' : 'ingest_dm_envelopes';
  let rows: IngestedRow[] = [];
  try {
    const answer =
      'channelId' in target
        ? await invoke('ingest_channel_envelopes', { userId, channelId: target.channelId })
        : await invoke('ingest_dm_envelopes', { userId, dmChannelId: target.dmId });
    if (Array.isArray(answer)) rows = answer as IngestedRow[];
  } catch (e) {
    console.warn(`[realtime] ${command} failed:`, e);
  }
  const keys: unknown[][] =
    'channelId' in target
      ? [['messages', 'channel', id], ['discordClaims']]
      : [['messages', 'conversation', id], ['receipts', id]];
  for (const queryKey of [['unread'], ...keys, ['last-message'], ['messages', 'thread'], ['messages', 'thread-summaries', id]])
    void queryClient.invalidateQueries({ queryKey });
  return rows;
}
