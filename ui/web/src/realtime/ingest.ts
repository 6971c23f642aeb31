// Fetching and decrypting what waits for one conversation, and the time of each
// conversation's last ingest: the message pages skip their own ingest on opening while
// one ran in the last 5 s, and the offline refresh forgets every time.
import type { QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';

export const INGEST_PACING_MS = 5_000;

const lastIngestAt = new Map<string, number>();

export const recordIngest = (conversationId: string, at: number = Date.now()) => void lastIngestAt.set(conversationId, at);

/** Whether opening a conversation should ingest it: never ingested, or not in the last 5 s. */
export function ingestDue(conversationId: string, at: number = Date.now()): boolean {
  const last = lastIngestAt.get(conversationId);
  return last === undefined || at - last >= INGEST_PACING_MS;
}

export const resetIngestPacing = () => lastIngestAt.clear();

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
  recordIngest(id);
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
