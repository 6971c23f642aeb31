// The conversation view's reads and their cache entries.
//
// The newest page of a conversation is cached under ["messages","channel",c] (channels) or
// ["messages","conversation",d] (direct messages) as
//   { messages: Message[]; next_cursor: { sent_at: number; id: string } | null }
// where messages are converted records (records.ts), oldest first, and local rows whose id
// starts with "pending-" may follow at the end (the composer writes them there while a send
// runs). The cursor also carries `text`, the program's own form of the sent time, which the
// older-page read sends back unchanged.
import { useQuery, type QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';
import { timeMillis } from '../dms/model';
import { dsStatusKey, unreadKey } from '../queries';
import type { Message } from './message';
import { toMessage, type MessageRow } from './records';
import { keyChangeNotices } from '../dms/safety';
import type { ConversationTarget } from './target';
import { keepLocalRows, type Cursor, type KeyChangeNotice, type Page, type Receipt } from './timeline';

export const PAGE_LIMIT = 50;
const PAGE_STALE_MS = 30_000;
const RECEIPTS_STALE_MS = 5_000;
export const REACTIONS_STALE_MS = 15_000;

export type LogTarget = Exclude<ConversationTarget, { kind: 'thread' }>;
/** What names a conversation's message pages: its channel, or the direct conversation. */
export type ConversationRef = { kind: 'channel'; channelId: string } | { kind: 'dm'; conversationId: string };

export const firstPageKey = (t: ConversationRef) => (t.kind === 'channel' ? ['messages', 'channel', t.channelId] : ['messages', 'conversation', t.conversationId]);
export const threadKey = (threadId: string) => ['messages', 'thread', threadId];
export const threadSummariesKey = (conversationId: string) => ['messages', 'thread-summaries', conversationId];
export const reactionsKey = (messageId: string) => ['reactions', messageId];
export const receiptsKey = (conversationId: string) => ['receipts', conversationId];
export const pinsKey = (conversationId: string) => ['pins', conversationId];

interface WirePage {
  messages?: MessageRow[];
  next_cursor?: { sent_at: string; id: string } | null;
}

export function toCursor(raw: WirePage['next_cursor']): Cursor | null {
  if (!raw || typeof raw.id !== 'string') return null;
  return { sent_at: timeMillis(raw.sent_at), id: raw.id, text: typeof raw.sent_at === 'string' ? raw.sent_at : undefined };
}

/** The cursor as the reading commands take it. */
export const wireCursor = (c: Cursor) => ({ sent_at: c.text ?? new Date(c.sent_at).toISOString(), id: c.id });

/** A page as the view keeps it: oldest first (the commands answer newest first for older pages). */
export function toPage(raw: unknown, order: 'newest-first' | 'oldest-first' = 'newest-first'): Page {
  const page = (raw && typeof raw === 'object' ? raw : {}) as WirePage;
  const rows = Array.isArray(page.messages) ? page.messages : [];
  const messages = rows.map((r) => toMessage(r));
  if (order === 'newest-first') messages.reverse();
  return { messages, next_cursor: toCursor(page.next_cursor) };
}

function readPage(t: LogTarget, cursor?: Cursor) {
  const extra = cursor ? { cursor: wireCursor(cursor) } : {};
  return t.kind === 'channel'
    ? invoke<unknown>('read_channel_messages', { channelId: t.channelId, limit: PAGE_LIMIT, ...extra })
    : invoke<unknown>('read_dm_messages', { dmChannelId: t.conversationId, limit: PAGE_LIMIT, ...extra });
}

/**
 * Whether the program's newest page holds the row stored under `id`; null when the page
 * cannot be read, so a caller cannot mistake a failed read for "nothing stored".
 */
export async function firstPageHolds(t: LogTarget, id: string): Promise<boolean | null> {
  try {
    return toPage(await readPage(t)).messages.some((m) => m.id === id);
  } catch {
    return null;
  }
}

export async function readOlderPage(t: LogTarget, cursor: Cursor): Promise<Page> {
  return toPage(await readPage(t, cursor));
}

/** The page around a message, newest first as the command gives it. */
export async function readAroundPage(conversationId: string, messageId: string): Promise<Page> {
  const raw = await invoke<unknown>('read_messages_around', { conversationId, messageId, limit: PAGE_LIMIT });
  const page = toPage(raw, 'oldest-first');
  page.messages.sort((a, b) => b.created_at - a.created_at);
  return page;
}

export async function readNewerPage(conversationId: string, cursor: Cursor): Promise<Page> {
  return toPage(await invoke<unknown>('read_messages_after', { conversationId, cursor: wireCursor(cursor), limit: PAGE_LIMIT }), 'oldest-first');
}

export function useFirstPage(qc: QueryClient, t: LogTarget) {
  const key = firstPageKey(t);
  return useQuery({
    queryKey: key,
    staleTime: PAGE_STALE_MS,
    queryFn: async () => {
      const page = toPage(await readPage(t));
      const before = qc.getQueryData<Page>(key);
      return { messages: keepLocalRows(page.messages, before?.messages), next_cursor: page.next_cursor };
    },
  });
}

export type ReactionList = Array<{ emoji: string; user_ids: string[]; count: number }>;

/**
 * Reactions of a page in one call: only for messages whose cached list is missing, stale or
 * invalidated. Deleted and local rows have none to read.
 */
export async function readPageReactions(qc: QueryClient, messages: Message[], now = Date.now()): Promise<void> {
  const ids = messages
    .filter((m) => !m.deleted_at && !m.id.startsWith('pending-'))
    .map((m) => m.id)
    .filter((id) => {
      const state = qc.getQueryState(reactionsKey(id));
      return !state || state.isInvalidated || state.dataUpdatedAt === 0 || now - state.dataUpdatedAt >= REACTIONS_STALE_MS;
    });
  if (ids.length === 0) return;
  const map = await invoke<Record<string, ReactionList>>('get_reactions_for_messages', { messageIds: ids });
  for (const id of ids) qc.setQueryData(reactionsKey(id), Array.isArray(map?.[id]) ? map[id] : []);
}

export function useReactions(messageId: string, enabled: boolean) {
  return useQuery({
    queryKey: reactionsKey(messageId),
    enabled,
    staleTime: REACTIONS_STALE_MS,
    retry: false,
    queryFn: async () => {
      const list = await invoke<ReactionList>('get_reactions', { messageId });
      return Array.isArray(list) ? list : [];
    },
  });
}

export function useReceipts(conversationId: string, enabled: boolean) {
  return useQuery({
    queryKey: receiptsKey(conversationId),
    enabled,
    staleTime: RECEIPTS_STALE_MS,
    retry: false,
    queryFn: async () => {
      const list = await invoke<Receipt[]>('get_conversation_receipts', { conversationId });
      return Array.isArray(list) ? list : [];
    },
  });
}

export function useThreadMessages(threadId: string | null) {
  return useQuery({
    queryKey: threadKey(threadId ?? ''),
    enabled: !!threadId,
    staleTime: PAGE_STALE_MS,
    queryFn: async () => {
      const rows = await invoke<MessageRow[]>('read_thread_messages', { threadId: threadId! });
      return (Array.isArray(rows) ? rows : []).map((r) => toMessage(r)).sort((a, b) => a.created_at - b.created_at);
    },
  });
}

export interface ThreadSummary {
  thread_id: string;
  reply_count: number;
}

export function useThreadSummaries(conversationId: string) {
  return useQuery({
    queryKey: threadSummariesKey(conversationId),
    staleTime: PAGE_STALE_MS,
    retry: false,
    queryFn: async () => {
      const list = await invoke<ThreadSummary[]>('list_thread_summaries', { conversationId });
      return Object.fromEntries((Array.isArray(list) ? list : []).map((s) => [s.thread_id, s.reply_count]));
    },
  });
}

/** A failed read is tried again as the message pages are; the view says when it still fails. */
export function useKeyChangeNotices(peerUserIds: string[], enabled: boolean) {
  const peers = [...new Set(peerUserIds)].sort();
  return useQuery({
    queryKey: ['safety', 'key-change-notices', peers],
    enabled: enabled && peers.length > 0,
    staleTime: PAGE_STALE_MS,
    queryFn: (): Promise<KeyChangeNotice[]> => keyChangeNotices(peers),
  });
}

/** What the view re-reads after a conversation changed underneath it. */
export function rereadConversation(qc: QueryClient, t: LogTarget, userId: string | undefined) {
  void qc.invalidateQueries({ queryKey: firstPageKey(t) });
  void qc.invalidateQueries({ queryKey: unreadKey(userId) });
  void qc.invalidateQueries({ queryKey: dsStatusKey });
}
