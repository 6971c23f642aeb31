// From the rows the message-reading commands return to the interface's message records: the
// stored content (plain text, or a JSON wrapper carrying attachments), link previews, forwarded
// origins and the send state. Anything malformed is dropped field by field, never the message.
import { timeMillis } from '../dms/model';
import { withoutHiddenCharacters } from './media/mediaSource';
import type { Attachment, KeyScope, LinkPreview, Message, MessageOrigin, MessageStatus } from './message';
import { IMPORT_SOURCES } from '../generated/importSources';

/** One row as the reading commands return it. */
export interface MessageRow {
  id: string;
  conversation_id: string;
  sender_id: string;
  sender_username?: string | null;
  sender_display_name?: string | null;
  content?: string | null;
  reply_to_id?: string | null;
  thread_id?: string | null;
  sent_at: string | number;
  sent_at_from_service?: boolean;
  edited_at?: string | null;
  deleted_at?: string | null;
  undecryptable?: boolean;
  send_state?: string | null;
  edit_state?: string | null;
  link_preview?: unknown;
  origin?: unknown;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

/** Where an attachment sits: its key scope depends on whether it is in the personal vault. */
export interface AttachmentPlace {
  conversationId: string;
  inVault: boolean;
}

const POSTER_MAX = 65_536;
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

function keyScopeOf(entry: Obj, place: AttachmentPlace): KeyScope | undefined {
  const v = entry.v;
  if (typeof entry.key !== 'string' || typeof entry.sha !== 'string') return undefined;
  if (typeof v === 'number' && v > 2) return undefined;
  if (v === 2) return { kind: 'content' };
  const kv = entry.kv;
  if (typeof kv !== 'number' || !Number.isFinite(kv)) return undefined;
  if (place.inVault) return kv === 0 ? { kind: 'vault' } : undefined;
  return kv >= 1 ? { kind: 'conversation', conversation_id: place.conversationId, key_version: kv } : undefined;
}

/** One entry of "_att" (or a preview's image object) as an attachment record. */
export function toAttachment(entry: Obj, index: number, place: AttachmentPlace): Attachment {
  const key = str(entry.key);
  const pv = entry.pv;
  const name = str(entry.name);
  const poster = typeof pv === 'string' && pv.length > 0 && pv.length <= POSTER_MAX && BASE64.test(pv) ? pv : undefined;
  const a: Attachment = {
    id: key ?? `uploading-${index}`,
    version: entry.v === 2 ? 2 : 1,
    sensitive: entry.sens === true,
  };
  if (key !== undefined) a.object_key = key;
  const optional: Array<[keyof Attachment, unknown]> = [
    ['content_hash', str(entry.hash)],
    ['sha256', str(entry.sha)],
    // A sender's name never shows reversed or with terminal escapes (U+202E, BEL, ESC).
    ['filename', name === undefined ? undefined : withoutHiddenCharacters(name)],
    ['content_type', str(entry.ct)],
    ['file_size', num(entry.size)],
    ['blurhash', str(entry.bh)],
    ['width', num(entry.w)],
    ['height', num(entry.h)],
    ['poster', poster],
    ['key_scope', keyScopeOf(entry, place)],
  ];
  for (const [k, v] of optional) if (v !== undefined) (a as unknown as Obj)[k] = v;
  if (typeof entry.v === 'number' && entry.v > 2) a.needs_update = true;
  return a;
}

/** The stored content as text and attachments: a JSON object whose "_att" is an array wraps them. */
export function parseContent(content: string | null | undefined, place: AttachmentPlace): { text?: string; attachments: Attachment[] } {
  if (content === null || content === undefined) return { attachments: [] };
  if (content.startsWith('{')) {
    try {
      const parsed: unknown = JSON.parse(content);
      if (isObj(parsed) && Array.isArray(parsed._att)) {
        const text = typeof parsed._txt === 'string' ? parsed._txt : '';
        const attachments = parsed._att.map((e, i) => toAttachment(isObj(e) ? e : {}, i, place));
        return { text, attachments };
      }
    } catch {
      // Not JSON: the content is plain text that happens to start with a brace.
    }
  }
  return { text: content, attachments: [] };
}

export function toLinkPreview(raw: unknown, place: AttachmentPlace): LinkPreview | undefined {
  if (!isObj(raw) || typeof raw.url !== 'string' || typeof raw.title !== 'string' || raw.title === '') return undefined;
  const description = typeof raw.description === 'string' && raw.description !== '' ? raw.description : null;
  const preview: LinkPreview = { url: raw.url, title: raw.title, description };
  const image = raw.image;
  if (isObj(image) && typeof image.key === 'string' && typeof image.ct === 'string' && image.ct.startsWith('image/'))
    preview.image = toAttachment(image, 0, place);
  return preview;
}

const REACTIONS_SHOWN = 12;

export function toOrigin(raw: unknown): MessageOrigin | undefined {
  if (!isObj(raw)) return undefined;
  const source = IMPORT_SOURCES.find((s) => s === raw.source);
  const authorId = str(raw.author_id);
  const authorName = str(raw.author_name)?.trim();
  const sentAt = num(raw.sent_at);
  if (!source || !authorId || !authorName || sentAt === undefined) return undefined;
  const reactions: MessageOrigin['reactions'] = [];
  for (const r of Array.isArray(raw.reactions) ? raw.reactions : []) {
    if (reactions.length === REACTIONS_SHOWN) break;
    if (!isObj(r) || typeof r.name !== 'string' || r.name.trim() === '') continue;
    if (typeof r.count !== 'number' || !Number.isInteger(r.count) || r.count <= 0) continue;
    reactions.push({ name: r.name, count: r.count });
  }
  return {
    source,
    author_id: authorId,
    author_name: authorName,
    author_username: str(raw.author_username) ?? null,
    author_is_bot: raw.author_is_bot === true,
    message_id: str(raw.message_id),
    sent_at: sentAt,
    edited_at: num(raw.edited_at) ?? null,
    reply_to: str(raw.reply_to) ?? null,
    thread_parent: str(raw.thread_parent) ?? null,
    reactions,
  };
}

/** The row's send state as the view's status. */
export function sendStatus(sendState: string | null | undefined, id: string): Pick<Message, 'status' | 'delivered' | 'rejected' | 'outbox_id'> {
  switch (sendState) {
    case 'pending':
      return { status: 'sending', outbox_id: id, delivered: false };
    case 'failed':
      return { status: 'failed', delivered: false };
    case 'rejected':
      return { status: 'failed', rejected: true, delivered: false };
    default:
      return { status: 'sent' as MessageStatus, delivered: true };
  }
}

const optionalTime = (v: unknown): number | null => (v === null || v === undefined || v === '' ? null : timeMillis(v));

export function toMessage(row: MessageRow, place: AttachmentPlace = { conversationId: row.conversation_id, inVault: false }): Message {
  const { text, attachments } = parseContent(row.content, place);
  const m: Message = {
    id: row.id,
    conversation_id: row.conversation_id,
    sender_id: row.sender_id,
    sender_display_name: row.sender_display_name ?? null,
    attachments,
    reply_to_message_id: row.reply_to_id ?? null,
    thread_id: row.thread_id ?? null,
    created_at: timeMillis(row.sent_at),
    edited_at: optionalTime(row.edited_at),
    deleted_at: optionalTime(row.deleted_at),
    undecryptable: row.undecryptable === true,
    edit_unsent: row.edit_state === 'failed' || row.edit_state === 'rejected',
    retryable: true,
    is_pinned: false,
    ...sendStatus(row.send_state, row.id),
  };
  if (typeof row.sent_at === 'string') m.sent_at_text = row.sent_at;
  if (row.sent_at_from_service === true) m.time_from_service = true;
  if (row.sender_username) m.sender_username = row.sender_username;
  if (text !== undefined) m.content_decrypted = text;
  const preview = toLinkPreview(row.link_preview, place);
  if (preview) m.link_preview = preview;
  const origin = toOrigin(row.origin);
  if (origin) m.origin = origin;
  return m;
}

/** The first 80 characters of a message's plain text (then "..."), used by reply previews. */
export function snippet(text: string, max = 80): string {
  const chars = Array.from(text.replace(/\s+/g, ' ').trim());
  return chars.length > max ? `${chars.slice(0, max).join('')}...` : chars.join('');
}
