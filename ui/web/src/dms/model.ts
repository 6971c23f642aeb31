// The direct-message pages' view of conversations, requests and blocked users, and their pure
// rules: who the peer is, the order of the list, the last-message line and relative times.
import type { LastMessageRow } from '../groups/model';

export interface DmMemberRecord {
  user_id: string;
  username?: string | null;
  preferred_name?: string | null;
  avatar_url?: string | null;
  accepted_at?: string | null;
}

export interface DmChannelRecord {
  id: string;
  created_by?: string | null;
  created_at?: string | number | null;
  last_activity_at?: string | number | null;
  members: DmMemberRecord[];
}

export interface DmPeer {
  user_id: string;
  username: string | null;
  avatar_url: string | null;
}

/** One entry of the direct-message list. */
export interface DmEntry {
  id: string;
  user2_identifier: string;
  user2_display_name: string | null;
  user2_id: string | null;
  user2_avatar_url: string | null;
  user2_accepted: boolean;
  member_count: number;
  peers: DmPeer[];
  created_at: number;
  updated_at: number;
}

export interface BlockedUser {
  user_id: string;
  username?: string | null;
  blocked_at?: string | number | null;
}

/** Milliseconds of a time the program gives as text or number; 0 when it cannot be read. */
export function timeMillis(v: unknown): number {
  if (typeof v === 'number' && Number.isFinite(v)) return v < 1e12 ? v * 1000 : v;
  if (typeof v !== 'string' || v.trim() === '') return 0;
  if (/^\d+(\.\d+)?$/.test(v.trim())) return timeMillis(Number(v));
  const ms = Date.parse(v);
  return Number.isNaN(ms) ? 0 : ms;
}

const members = (raw: unknown): DmMemberRecord[] =>
  Array.isArray(raw) ? raw.filter((m): m is DmMemberRecord => !!m && typeof m === 'object' && typeof m.user_id === 'string') : [];

/** The name a peer is shown by: username, else user id, else "Unknown" (`unknown`). */
export const peerIdentifier = (m: DmMemberRecord | undefined, unknown: string) => m?.username || m?.user_id || unknown;

export function toDmEntry(raw: DmChannelRecord, viewerId: string | null | undefined, unknown: string): DmEntry {
  const all = members(raw.members);
  const others = all.filter((m) => m.user_id !== viewerId);
  const peer = others[0];
  return {
    id: raw.id,
    user2_identifier: peerIdentifier(peer, unknown),
    user2_display_name: peer?.preferred_name || null,
    user2_id: peer?.user_id ?? null,
    user2_avatar_url: peer?.avatar_url ?? null,
    user2_accepted: !!peer?.accepted_at,
    member_count: all.length,
    peers: others.map((m) => ({ user_id: m.user_id, username: m.username ?? null, avatar_url: m.avatar_url ?? null })),
    created_at: timeMillis(raw.created_at),
    updated_at: activityOf(raw),
  };
}

/** A conversation's last activity time in milliseconds (its creation time when none is known). */
export const activityOf = (d: DmChannelRecord) => timeMillis(d.last_activity_at) || timeMillis(d.created_at);

/** Newest activity first; equal times put the greater id first. */
export function sortDms<T extends DmChannelRecord>(list: T[]): T[] {
  return [...list].sort((a, b) => activityOf(b) - activityOf(a) || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0));
}

/**
 * Raises one conversation's activity time and re-sorts; a time that is not newer changes
 * nothing (the same list comes back).
 */
export function bumpActivity<T extends DmChannelRecord>(list: T[], id: string, at: number): T[] {
  const entry = list.find((d) => d.id === id);
  if (!entry || !(at > activityOf(entry))) return list;
  return sortDms(list.map((d) => (d.id === id ? { ...d, last_activity_at: at } : d)));
}

/** The member who started a request: its creator, else the first member who is not the viewer. */
export function requestSender(request: DmChannelRecord, viewerId: string | null | undefined): DmMemberRecord | undefined {
  const all = members(request.members);
  return all.find((m) => m.user_id === request.created_by) ?? all.find((m) => m.user_id !== viewerId);
}

/** The user a request's "Block" acts on: the creator, never an arbitrary other member. */
export function requestBlockTarget(request: DmChannelRecord, viewerId: string | null | undefined): string | null {
  if (request.created_by && request.created_by !== viewerId) return request.created_by;
  return requestSender(request, viewerId)?.user_id ?? null;
}

/** A conversation's newest row, with what the direct-message lines read beyond a channel's. */
export interface LastMessage extends LastMessageRow {
  attachments?: unknown[] | null;
  sent_at?: string | number | null;
}

export type Line = { key: string; values?: Record<string, string | number> };

/** Formatting marks taken out of a message for a one-line preview. */
export function plainText(content: string): string {
  return content
    .replace(/```[\s\S]*?```/g, (m) => m.slice(3, -3))
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/(\*\*|__|~~|`)/g, '')
    .replace(/(^|\s)[*_](\S[^*_]*?)[*_](?=\s|$)/g, '$1$2')
    .replace(/^\s{0,3}(#{1,6}\s|>\s?|[-*+]\s)/gm, '')
    .replace(/\s+/g, ' ')
    .trim();
}

/**
 * The description line of a conversation: the body (text, undecryptable notice, attachment
 * count, or `emptyKey` when there is nothing) and the sender's name to put before it, if any;
 * `terminal` picks the bracketed attachment texts.
 */
export function dmLastLine(row: LastMessage | undefined, terminal: boolean, emptyKey = 'list.noMessages'): { name: string | null; body: Line } {
  if (!row) return { name: null, body: { key: emptyKey } };
  if (row.undecryptable) return { name: null, body: { key: 'list.undecryptable' } };
  const name = row.sender_display_name || row.sender_username || null;
  const text = plainText(row.content ?? '');
  if (text !== '') return { name, body: { key: 'list.text', values: { text } } };
  const count = Array.isArray(row.attachments) ? row.attachments.length : 0;
  if (count === 1) return { name, body: { key: terminal ? 'list.attachmentTerminal' : 'list.attachment' } };
  if (count > 1) return { name, body: { key: terminal ? 'list.attachmentsTerminal' : 'list.attachments', values: { count } } };
  return { name: null, body: { key: emptyKey } };
}

const MINUTE = 60;
const HOUR = 3600;
const DAY = 86400;

/** "{{count}}s" … "{{count}}y" for a time in the past, or null when it cannot be read. */
export function relativeTime(at: unknown, now: number): { unit: 's' | 'm' | 'h' | 'd' | 'w' | 'mo' | 'y'; count: number } | null {
  const ms = timeMillis(at);
  if (ms === 0) return null;
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < MINUTE) return { unit: 's', count: s };
  if (s < HOUR) return { unit: 'm', count: Math.floor(s / MINUTE) };
  if (s < DAY) return { unit: 'h', count: Math.floor(s / HOUR) };
  if (s < 7 * DAY) return { unit: 'd', count: Math.floor(s / DAY) };
  if (s < 35 * DAY) return { unit: 'w', count: Math.floor(s / (7 * DAY)) };
  if (s < 360 * DAY) return { unit: 'mo', count: Math.floor(s / (30 * DAY)) };
  return { unit: 'y', count: Math.max(1, Math.floor(s / (365 * DAY))) };
}
