// Fetching new envelopes of one conversation into the local database: on opening it, on window
// focus and every 5 s while it is on screen, and when the realtime events say something arrived.
// Every path goes through here, so a conversation is ingested at most once per 5,000 ms and
// never twice at the same time; the pace restarts when the connection comes back.
import type { QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';
import { dsStatusKey, unreadKey } from '../queries';
import { firstPageKey, type LogTarget } from './cache';

export const INGEST_GAP_MS = 5_000;

export class IngestPacer {
  private last = new Map<string, number>();
  private running = new Set<string>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  /** Runs `ingest` for the conversation unless one runs or ran within the gap; true when it ran. */
  async run(key: string, ingest: () => Promise<unknown>): Promise<boolean> {
    const at = this.now();
    const previous = this.last.get(key);
    if (this.running.has(key) || (previous !== undefined && at - previous < INGEST_GAP_MS)) return false;
    this.last.set(key, at);
    this.running.add(key);
    try {
      await ingest();
    } finally {
      this.running.delete(key);
    }
    return true;
  }

  /** An ingest that is not paced (a realtime event said something arrived) still sets the pace. */
  record(key: string) {
    this.last.set(key, this.now());
  }

  /** The connection came back: any conversation may be ingested again at once. */
  connectionBack() {
    this.last.clear();
  }
}

export const ingestPacer = new IngestPacer();

export const conversationKey = (t: { kind: 'channel'; channelId: string } | { kind: 'dm'; conversationId: string }) => (t.kind === 'channel' ? `channel:${t.channelId}` : `dm:${t.conversationId}`);

/**
 * Ingests the conversation (paced) and then, whether it worked or not, re-reads its messages,
 * the unread counts and the delivery service's status. A failure only logs.
 */
export async function ingestConversation(qc: QueryClient, t: LogTarget, userId: string, pacer: IngestPacer = ingestPacer): Promise<boolean> {
  const command = t.kind === 'channel' ? 'ingest_channel_envelopes' : 'ingest_dm_envelopes';
  return pacer.run(conversationKey(t), async () => {
    try {
      if (t.kind === 'channel') await invoke('ingest_channel_envelopes', { userId, channelId: t.channelId });
      else await invoke('ingest_dm_envelopes', { userId, dmChannelId: t.conversationId });
    } catch (e) {
      console.warn(`[useMessages] ${command} failed:`, e);
    }
    void qc.invalidateQueries({ queryKey: firstPageKey(t) });
    void qc.invalidateQueries({ queryKey: unreadKey(userId) });
    void qc.invalidateQueries({ queryKey: dsStatusKey });
  });
}
