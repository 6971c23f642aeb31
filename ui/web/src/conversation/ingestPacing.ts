// Fetching new envelopes of one conversation into the local database: on opening it, on window
// focus and every 5 s while it is on screen, and when the realtime events say something arrived.
// Every path goes through here, so a conversation is ingested at most once per 5,000 ms and
// never twice at the same time; the pace restarts when the connection comes back.
import type { QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';
import { dsStatusKey, unreadKey } from '../queries';
import { firstPageKey, type ConversationRef } from './cache';

export const INGEST_GAP_MS = 5_000;

/** A new message row as an ingest returns it (other fields are the message pages' own). */
export interface IngestedRow {
  conversation_id?: string;
  sender_id?: string;
  sender_username?: string | null;
  sent_at?: string | number;
  [k: string]: unknown;
}

export class IngestPacer {
  private last = new Map<string, number>();
  private running = new Map<string, Promise<unknown>>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  /** Runs `ingest` for the conversation unless one runs or ran within the gap; true when it ran. */
  async run(key: string, ingest: () => Promise<unknown>): Promise<boolean> {
    const at = this.now();
    const previous = this.last.get(key);
    if (this.running.has(key) || (previous !== undefined && at - previous < INGEST_GAP_MS)) return false;
    this.last.set(key, at);
    await this.track(key, ingest);
    return true;
  }

  /**
   * Runs `ingest` whatever the pace (something is known to have arrived), after the run in
   * progress for the conversation, if any, has ended; it sets the pace like any run.
   */
  async runNow<T>(key: string, ingest: () => Promise<T>): Promise<T> {
    for (let busy = this.running.get(key); busy; busy = this.running.get(key)) await busy.catch(() => {});
    this.last.set(key, this.now());
    return this.track(key, ingest);
  }

  private async track<T>(key: string, ingest: () => Promise<T>): Promise<T> {
    const pending = ingest();
    this.running.set(key, pending);
    try {
      return await pending;
    } finally {
      if (this.running.get(key) === pending) this.running.delete(key);
    }
  }

  /** An ingest that is not paced still sets the pace. */
  record(key: string) {
    this.last.set(key, this.now());
  }

  /** The connection came back: any conversation may be ingested again at once. */
  connectionBack() {
    this.last.clear();
  }
}

export const ingestPacer = new IngestPacer();
export const resetIngestPacing = () => ingestPacer.connectionBack();

export const conversationKey = (t: ConversationRef) => (t.kind === 'channel' ? `channel:${t.channelId}` : `dm:${t.conversationId}`);

/**
 * Ingests the conversation and then, whether it worked or not, re-reads its messages and the
 * unread counts; a failure only logs. Paced (the pages' own ingest), it is skipped (false)
 * when the conversation ran within the gap or runs now, and re-reads the delivery service's
 * status. `now` is for news of an arrival: it waits for a run in progress, then ingests, also
 * re-reads the last messages, threads and receipts or claims, and answers the new rows (none
 * on failure). Both re-read a direct conversation's receipts.
 */
export function ingestConversation(qc: QueryClient, t: ConversationRef, userId: string, mode?: 'paced', pacer?: IngestPacer): Promise<boolean>;
export function ingestConversation(qc: QueryClient, t: ConversationRef, userId: string, mode: 'now', pacer?: IngestPacer): Promise<IngestedRow[]>;
export function ingestConversation(qc: QueryClient, t: ConversationRef, userId: string, mode: 'paced' | 'now' = 'paced', pacer: IngestPacer = ingestPacer): Promise<boolean | IngestedRow[]> {
  const once = () => ingestOnce(qc, t, userId, mode === 'now');
  return mode === 'now' ? pacer.runNow(conversationKey(t), once) : pacer.run(conversationKey(t), once);
}

async function ingestOnce(qc: QueryClient, t: ConversationRef, userId: string, news: boolean): Promise<IngestedRow[]> {
  const command = t.kind === 'channel' ? 'ingest_channel_envelopes' : 'ingest_dm_envelopes';
  let rows: IngestedRow[] = [];
  try {
    const answer =
      t.kind === 'channel'
        ? await invoke('ingest_channel_envelopes', { userId, channelId: t.channelId })
        : await invoke('ingest_dm_envelopes', { userId, dmChannelId: t.conversationId });
    if (Array.isArray(answer)) rows = answer as IngestedRow[];
  } catch (e) {
    console.warn(`[ingest] ${command} failed:`, e);
  }
  const id = t.kind === 'channel' ? t.channelId : t.conversationId;
  // A read receipt arrives by the same ingest but adds no row, so a direct conversation's
  // receipts are re-read by every ingest: without realtime news the paced one is the only
  // way the open conversation's receipts line learns that the other side has read.
  const keys: ReadonlyArray<readonly unknown[]> = news
    ? [firstPageKey(t), ['unread'], t.kind === 'channel' ? ['discordClaims'] : ['receipts', id], ['last-message'], ['messages', 'thread'], ['messages', 'thread-summaries', id]]
    : [firstPageKey(t), unreadKey(userId), dsStatusKey, ...(t.kind === 'dm' ? [['receipts', id]] : [])];
  for (const queryKey of keys) void qc.invalidateQueries({ queryKey });
  return rows;
}
