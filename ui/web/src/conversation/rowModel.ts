// What a message row shows, decided without drawing: author names and badges, reply previews,
// reaction tooltips, media unfurls. The row component only lays these out.
import type { Message } from './message';
import { addressesOf } from './links';
import { parseMessageFormat, plainText } from './markup';
import { snippet } from './records';
import { sameLocalDay } from './timeline';
import { IMPORT_SOURCE_TITLES } from '../generated/importSources';

export interface PersonInfo {
  alias?: string | null;
  display_name?: string | null;
  username?: string | null;
  is_bot?: boolean;
  joined_at?: number | null;
  /** The picture the service lists for the person, and the one of their alias in this group. */
  avatar_url?: string | null;
  alias_avatar_url?: string | null;
}

export const SOURCE_NAMES = IMPORT_SOURCE_TITLES;

/**
 * Who may send a message that names another author here: the group's admins (an import is an
 * admin's) and its bot members (the bridge). Nobody in a direct conversation.
 */
export function originCarriers(people: ReadonlyMap<string, PersonInfo>, adminIds: ReadonlySet<string>): ReadonlySet<string> {
  const known = carriersSeen.get(people)?.get(adminIds);
  if (known) return known;
  const out = new Set(adminIds);
  for (const [id, p] of people) if (p.is_bot === true) out.add(id);
  const byAdmins = carriersSeen.get(people) ?? new WeakMap();
  byAdmins.set(adminIds, out);
  carriersSeen.set(people, byAdmins);
  return out;
}
// Every row of a log asks with the same two collections: the set is made once for them.
const carriersSeen = new WeakMap<ReadonlyMap<string, PersonInfo>, WeakMap<ReadonlySet<string>, ReadonlySet<string>>>();

/**
 * The row as it may be shown: an origin its sender may not carry (a row an older build stored,
 * a sender not known as an admin or bot) is left out, and the row is the sender's own.
 */
export function withTrustedOrigin<T extends { origin?: unknown; sender_id?: string | null }>(row: T, carriers: ReadonlySet<string>): T {
  if (!row.origin || (row.sender_id && carriers.has(row.sender_id))) return row;
  return { ...row, origin: undefined };
}

/** The author as shown: alias, display name, username, id; a forwarded message's claimer or original author. */
export function authorName(m: Message, people: ReadonlyMap<string, PersonInfo>, claimer: string | null): string {
  if (m.origin) return claimer ?? m.origin.author_name;
  const p = people.get(m.sender_id);
  return p?.alias || m.sender_display_name || p?.display_name || m.sender_username || p?.username || m.sender_id;
}

/**
 * The time a row shows: a forwarded or imported message's original time, with its month and day
 * when it was sent on another day than it arrived here, and its year when that differs too (an
 * archive of years ago would otherwise read as this year's).
 */
export function rowTime(m: Message): { at: number; withDay: boolean; withYear: boolean } {
  if (!m.origin) return { at: m.created_at, withDay: false, withYear: false };
  const at = m.origin.sent_at;
  return { at, withDay: !sameLocalDay(at, m.created_at), withYear: new Date(at).getFullYear() !== new Date(m.created_at).getFullYear() };
}

const WEEK_MS = 7 * 86_400_000;
const NEW_MEMBER_GRACE_MS = 5 * 60_000;

/** The "new" tag: the sender joined at most 5 minutes after and less than 7 days before the message. */
export function isNewMember(m: Message, joinedAt: number | null | undefined, creatorId: string | null): boolean {
  if (joinedAt === null || joinedAt === undefined || m.sender_id === creatorId || m.origin) return false;
  return joinedAt <= m.created_at + NEW_MEMBER_GRACE_MS && m.created_at - joinedAt < WEEK_MS;
}

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

/** The time inside a time-ordered 26-character id, or null when the id is not one. */
export function idTime(id: string): number | null {
  if (!/^[0-9A-HJKMNP-TV-Z]{26}$/i.test(id)) return null;
  let t = 0;
  for (const ch of id.slice(0, 10).toUpperCase()) t = t * 32 + CROCKFORD.indexOf(ch);
  return t;
}

export type ReplyPreview =
  | { kind: 'message'; messageId: string; author: Message; text: string }
  | { kind: 'attachment'; messageId: string; author: Message; name: string }
  | { kind: 'deleted' | 'undecryptable'; messageId: string; author: Message | null }
  | { kind: 'beforeJoin' | 'unknown'; messageId: string; author: null };

export function replyPreview(replyId: string, replied: Message | undefined, viewerJoinedAt: number | null): ReplyPreview {
  if (!replied) {
    const t = idTime(replyId);
    return { kind: t !== null && viewerJoinedAt !== null && t < viewerJoinedAt ? 'beforeJoin' : 'unknown', messageId: replyId, author: null };
  }
  if (replied.deleted_at) return { kind: 'deleted', messageId: replyId, author: replied };
  const text = replied.content_decrypted;
  if (text) return { kind: 'message', messageId: replyId, author: replied, text: snippet(plainText(parseMessageFormat(text))) };
  if (replied.attachments[0]) return { kind: 'attachment', messageId: replyId, author: replied, name: replied.attachments[0].filename ?? '' };
  return { kind: 'undecryptable', messageId: replyId, author: replied };
}

export interface Reaction {
  emoji: string;
  user_ids: string[];
  count: number;
}

/** The tooltip's people: up to three names (the viewer as "You") and how many more. */
export function reactionNames(r: Reaction, viewerId: string, nameOf: (id: string) => string, you: string): { names: string[]; more: number } {
  const ordered = [...r.user_ids.filter((id) => id === viewerId), ...r.user_ids.filter((id) => id !== viewerId)];
  const names = ordered.slice(0, 3).map((id) => (id === viewerId ? you : nameOf(id)));
  return { names, more: Math.max(0, r.count - names.length) };
}

const IMAGE_EXT = /\.(jpe?g|png|gif|webp|avif|bmp|svg)$/i;
const VIDEO_EXT = /\.(mp4|webm|mov|m4v|ogv)$/i;

/** Addresses of a message that get a "Load image"/"Load video" tile, and the one a stored preview card covers. */
export function unfurls(text: string, previewUrl: string | null): { card: boolean; media: Array<{ url: string; kind: 'image' | 'video' }> } {
  const addresses = addressesOf(text);
  const card = previewUrl !== null && addresses.includes(previewUrl);
  const media: Array<{ url: string; kind: 'image' | 'video' }> = [];
  for (const url of addresses) {
    if (card && url === previewUrl) continue;
    let path = url;
    try {
      path = new URL(url).pathname;
    } catch {
      continue;
    }
    if (IMAGE_EXT.test(path)) media.push({ url, kind: 'image' });
    else if (VIDEO_EXT.test(path)) media.push({ url, kind: 'video' });
  }
  return { card, media };
}

/** A reaction name from another service: a plain shortcode-like name is shown between colons. */
export const originReactionLabel = (name: string) => (/^[\p{L}\p{N}_+-]+$/u.test(name) ? `:${name}:` : name);

/** File sizes as people read them. */
export function fileSize(bytes: number | undefined): string {
  if (bytes === undefined) return '';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}
