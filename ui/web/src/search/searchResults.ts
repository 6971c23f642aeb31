// What the message search page shows of a page of results: the arguments it sends (only
// once the trimmed text has two characters), the snippet cut into plain and marked pieces by
// the UTF-16 spans the program gives, and where a click on a result leads.

import { originAuthorName } from '../groups/model';

export type SearchSort = 'recent' | 'relevant';

export interface SearchResult {
  message_id: string;
  conversation_id: string;
  conversation_kind: 'channel' | 'dm' | null;
  conversation_name: string | null;
  group_id: string | null;
  group_name: string | null;
  sender_id: string;
  sender_username: string | null;
  sender_display_name?: string;
  /** A forwarded or imported message's original author; the sender is then the bridge or the importer. */
  origin?: { author_name?: unknown } | null;
  thread_id: string | null;
  has_attachment: boolean;
  has_link: boolean;
  content: string;
  sent_at: string;
  snippet: { text: string; highlights: [number, number][] };
}

export interface SearchPage {
  results: SearchResult[];
  total: number;
  next_cursor: { offset: number } | null;
  sort: SearchSort;
  corpus: { message_count: number; earliest_sent_at: string | null; retention_days: number; indexing: boolean };
}

export const SEARCH_PAGE_SIZE = 25;
export const MIN_QUERY_LENGTH = 2;

/** The arguments of one page, or null while the text is too short to search. */
export function searchArgs(text: string, sort: SearchSort | null, cursor: { offset: number } | null) {
  const query = text.trim();
  if (query.length < MIN_QUERY_LENGTH) return null;
  return { query, conversationId: null, sort, limit: SEARCH_PAGE_SIZE, cursor };
}

export interface SnippetPiece {
  text: string;
  marked: boolean;
}

/** The snippet in pieces; spans out of order, overlapping or past the text are clipped, never thrown. */
export function snippetPieces(text: string, highlights: readonly (readonly [number, number])[]): SnippetPiece[] {
  const pieces: SnippetPiece[] = [];
  let at = 0;
  for (const [rawStart, rawEnd] of highlights) {
    const start = Math.max(at, Math.min(rawStart, text.length));
    const end = Math.max(start, Math.min(rawEnd, text.length));
    if (start > at) pieces.push({ text: text.slice(at, start), marked: false });
    if (end > start) pieces.push({ text: text.slice(start, end), marked: true });
    at = end;
  }
  if (at < text.length) pieces.push({ text: text.slice(at), marked: false });
  return pieces;
}

/** The page that opens a result in its conversation, or null when the conversation is not known here. */
export function resultLocation(r: SearchResult): { to: string; params: Record<string, string>; search: { message: string } } | null {
  if (r.conversation_kind === 'channel' && r.group_id)
    return {
      to: '/groups/$groupId/channels/$channelId',
      params: { groupId: r.group_id, channelId: r.conversation_id },
      search: { message: r.message_id },
    };
  if (r.conversation_kind === 'dm')
    return { to: '/dms/$conversationId', params: { conversationId: r.conversation_id }, search: { message: r.message_id } };
  return null;
}

/**
 * Who sent a result: a forwarded message's original author when its sender may bring one in
 * (`carriers`: the admins and bots of the result's group), else the preferred name, the user
 * name, or the bare id.
 */
export function senderLabel(r: SearchResult, carriers: ReadonlySet<string>): string {
  return (carriers.has(r.sender_id) ? originAuthorName(r) : null) ?? r.sender_display_name ?? r.sender_username ?? r.sender_id;
}

/** Where a result was said: "#channel · group", "@name", or the bare id. */
export function conversationLabel(r: SearchResult): string {
  if (r.conversation_kind === 'channel' && r.conversation_name)
    return r.group_name ? `#${r.conversation_name} · ${r.group_name}` : `#${r.conversation_name}`;
  if (r.conversation_kind === 'dm' && r.conversation_name) return `@${r.conversation_name}`;
  return r.conversation_id;
}
