// The composer's plain rules: which word the caret is completing, how a choice is written back,
// how candidates rank, the "@all" hint, app-command parsing, what Escape closes, and the
// arguments a send carries. No React and no commands here, so each rule is tested on its own.
import { firstPageKey } from '../cache';
import type { Message } from '../message';
import type { ConversationTarget } from '../target';

export const MAX_SUGGESTIONS = 8;

/** A word being completed: the text from `start` (the "@", ":" or "/") to the caret. */
export interface CompletionQuery {
  start: number;
  end: number;
  query: string;
}

const MENTION_CHAR = /[\p{L}\p{N}_.-]/u;
const EMOJI_CHAR = /[\p{L}\p{N}_+-]/u;

// Walks back from the caret over word characters; the character before them must be the
// trigger, and the trigger must start the text or follow whitespace.
function queryBefore(text: string, caret: number, trigger: string, wordChar: RegExp): CompletionQuery | null {
  let i = caret;
  while (i > 0 && wordChar.test(text[i - 1])) i -= 1;
  if (i === 0 || text[i - 1] !== trigger) return null;
  const at = i - 1;
  if (at > 0 && !/\s/.test(text[at - 1])) return null;
  return { start: at, end: caret, query: text.slice(i, caret) };
}

export function mentionQuery(text: string, caret: number): CompletionQuery | null {
  return queryBefore(text, caret, '@', MENTION_CHAR);
}

export function emojiQuery(text: string, caret: number): CompletionQuery | null {
  const q = queryBefore(text, caret, ':', EMOJI_CHAR);
  return q && q.query.length >= 2 ? q : null;
}

/** While the text starts with "/" and the caret is still inside its first word. */
export function commandQuery(text: string, caret: number): CompletionQuery | null {
  if (!text.startsWith('/')) return null;
  const word = text.slice(1, caret);
  if (/[\s/]/.test(word)) return null;
  return { start: 0, end: caret, query: word };
}

/** Writes `insert` in place of the query; the caret lands after it. */
export function replaceQuery(text: string, q: CompletionQuery, insert: string): { text: string; caret: number } {
  return { text: text.slice(0, q.start) + insert + text.slice(q.end), caret: q.start + insert.length };
}

export const mentionInsert = (username: string) => `@${username} `;
export const emojiInsert = (emoji: string) => `${emoji} `;

export interface MentionCandidate {
  userId: string;
  username: string;
  name: string | null;
  isBot: boolean;
}

const byUsername = (a: MentionCandidate, b: MentionCandidate) => a.username.toLowerCase().localeCompare(b.username.toLowerCase());

/** Prefix matches of username or name first, then substring matches; each rank by username. */
export function rankMentions(candidates: MentionCandidate[], query: string): MentionCandidate[] {
  const q = query.toLowerCase();
  const prefix: MentionCandidate[] = [];
  const inner: MentionCandidate[] = [];
  for (const c of candidates) {
    const fields = [c.username.toLowerCase(), (c.name ?? '').toLowerCase()];
    if (q && fields.some((f) => f.startsWith(q))) prefix.push(c);
    else if (fields.some((f) => f.includes(q))) inner.push(c);
  }
  return [...prefix.sort(byUsername), ...inner.sort(byUsername)].slice(0, MAX_SUGGESTIONS);
}

export interface EmojiCandidate {
  shortcode: string;
  /** The character sequence, or the custom-emoji token. */
  emoji: string;
  custom: boolean;
}

/** Exact, prefix, then substring; custom before standard, shorter, then alphabetical. */
export function rankEmoji(candidates: EmojiCandidate[], query: string): EmojiCandidate[] {
  const q = query.toLowerCase();
  const tier = (s: string) => (s === q ? 0 : s.startsWith(q) ? 1 : s.includes(q) ? 2 : -1);
  return candidates
    .map((c) => ({ c, t: tier(c.shortcode.toLowerCase()) }))
    .filter((x) => x.t >= 0)
    .sort(
      (a, b) =>
        a.t - b.t ||
        Number(b.c.custom) - Number(a.c.custom) ||
        a.c.shortcode.length - b.c.shortcode.length ||
        a.c.shortcode.localeCompare(b.c.shortcode),
    )
    .slice(0, MAX_SUGGESTIONS)
    .map((x) => x.c);
}

/**
 * A closing colon just typed after ":name" whose name is known becomes the emoji at once.
 * `lookup` answers the emoji for a shortcode (custom ones win; the caller decides).
 */
export function completeShortcode(
  text: string,
  caret: number,
  lookup: (shortcode: string) => string | undefined,
): { text: string; caret: number } | null {
  if (caret < 1 || text[caret - 1] !== ':') return null;
  const q = queryBefore(text, caret - 1, ':', EMOJI_CHAR);
  if (!q || !q.query) return null;
  const emoji = lookup(q.query);
  if (!emoji) return null;
  return replaceQuery(text, { ...q, end: caret }, emoji);
}

/** Any whitespace-separated word that is "@all", ignoring case and trailing punctuation. */
export function mentionsAll(text: string): boolean {
  return text.split(/\s+/).some((w) => w.replace(/[^\p{L}\p{N}@]+$/u, '').toLowerCase() === '@all');
}

export interface AppCommandCall {
  command: string;
  target: string | null;
  args: string;
}

/** "/name [@bot] args" with a name matching ^[a-z][a-z0-9_-]{0,31}$ after case folding. */
export function parseAppCommand(text: string): AppCommandCall | null {
  const m = /^\/(\S+)(?:\s+([\s\S]*))?$/.exec(text.trim());
  if (!m) return null;
  const command = m[1].toLowerCase();
  if (!/^[a-z][a-z0-9_-]{0,31}$/.test(command)) return null;
  let rest = (m[2] ?? '').trim();
  let target: string | null = null;
  const t = /^@([\p{L}\p{N}_.-]+)(?:\s+([\s\S]*))?$/u.exec(rest);
  if (t) {
    target = t[1];
    rest = (t[2] ?? '').trim();
  }
  return { command, target, args: rest };
}

/** A slash command of one of the group's verified Apps, as `list_group_commands` lists it. */
export interface AppCommandEntry {
  botUserId: string;
  botUsername: string;
  appName: string;
  command: string;
  description: string;
  request: boolean;
  /** The channel ids it is available in. */
  channels: string[];
  /** Another App has the same command: choosing it names the bot. */
  needsTarget: boolean;
}

/** The channel's commands: prefix matches, then matches inside command or description; each by command, then App. */
export function rankAppCommands(commands: readonly AppCommandEntry[], query: string, channelId: string): AppCommandEntry[] {
  const q = query.toLowerCase();
  const byName = (a: AppCommandEntry, b: AppCommandEntry) => a.command.localeCompare(b.command) || a.appName.localeCompare(b.appName);
  const here = commands.filter((c) => c.channels.includes(channelId));
  const prefix = here.filter((c) => c.command.toLowerCase().startsWith(q));
  const inner = here.filter((c) => !prefix.includes(c) && (c.command.toLowerCase().includes(q) || c.description.toLowerCase().includes(q)));
  return [...prefix.sort(byName), ...inner.sort(byName)].slice(0, MAX_SUGGESTIONS);
}

/** The first word replaced by the chosen command (naming the bot when it must); the rest is kept. */
export function appCommandChoice(text: string, entry: AppCommandEntry): { text: string; caret: number } {
  const insert = entry.needsTarget ? `/${entry.command} @${entry.botUsername} ` : `/${entry.command} `;
  const end = /^\S*/.exec(text)![0].length;
  return { text: insert + text.slice(end).replace(/^\s+/, ''), caret: insert.length };
}

export type AppCommandLookup =
  | { kind: 'none' }
  | { kind: 'ambiguous'; command: string }
  | { kind: 'posted'; entry: AppCommandEntry }
  | { kind: 'request'; entry: AppCommandEntry; args: string };

/**
 * What a text addressed to an App does: nothing special when no command of that name (and
 * bot) exists, a notice when several do, a private request when the one found is a request;
 * any other command is posted as a message for the bot to read. Commands available in this
 * channel are preferred over the group's others.
 */
export function appCommandRequestFor(text: string, commands: readonly AppCommandEntry[], channelId: string): AppCommandLookup {
  const call = parseAppCommand(text);
  if (!call) return { kind: 'none' };
  const named = commands.filter((c) => c.command === call.command && (!call.target || c.botUsername.toLowerCase() === call.target.toLowerCase()));
  const here = named.filter((c) => c.channels.includes(channelId));
  const found = here.length > 0 ? here : named;
  if (found.length === 0) return { kind: 'none' };
  if (found.length > 1) return { kind: 'ambiguous', command: call.command };
  return found[0].request ? { kind: 'request', entry: found[0], args: call.args } : { kind: 'posted', entry: found[0] };
}

export interface EscapeState {
  editing: boolean;
  deletingMessage: boolean;
  deletingChannel: boolean;
  replying: boolean;
}

export type EscapeTarget = 'edit' | 'delete-message' | 'delete-channel' | 'reply' | null;

/** Escape closes the first open one of: edit bar, message delete bar, channel delete bar, reply. */
export function escapeTarget(s: EscapeState): EscapeTarget {
  if (s.editing) return 'edit';
  if (s.deletingMessage) return 'delete-message';
  if (s.deletingChannel) return 'delete-channel';
  if (s.replying) return 'reply';
  return null;
}

/** The conversation a message goes into: a channel's conversation is the channel itself. */
export function conversationOf(target: ConversationTarget): string {
  return target.kind === 'channel' ? target.channelId : target.conversationId;
}

/** The cache key of the first page this target's messages live in (threads have none). */
export function messagesKey(target: ConversationTarget): readonly unknown[] | null {
  return target.kind === 'thread' ? null : firstPageKey(target);
}

export interface SendInput {
  target: ConversationTarget;
  senderId: string;
  senderUsername: string | null;
  text: string;
  replyToId: string | null;
  messageId: string;
  attachments?: unknown[];
  linkPreview?: object | null;
}

/** The arguments of `send_message`: absent values are null, no attachments is []. */
export function sendArguments(input: SendInput) {
  return {
    conversationId: conversationOf(input.target),
    senderId: input.senderId,
    content: input.text.trim(),
    replyToId: input.replyToId ?? null,
    threadId: input.target.kind === 'thread' ? input.target.threadId : null,
    senderUsername: input.senderUsername ?? null,
    messageId: input.messageId,
    attachments: input.attachments ?? [],
    linkPreview: input.linkPreview ?? null,
  };
}

/** The id of a row that exists only in this view until the send command returns. */
export function pendingId(now: number, random: () => number = Math.random): string {
  return `pending-${now}-${Math.floor(random() * 1e9).toString(36)}`;
}

export const isPendingId = (id: string) => id.startsWith('pending-');

/** A row that was never sent is discarded from the outbox instead of deleted for everyone. */
export const neverSent = (m: Pick<Message, 'id' | 'outbox_id' | 'status'>) => isPendingId(m.id) || (m.status !== 'sent' && !!m.outbox_id);

/** The outbox id the edit goes out under: the one the row was sent with, else its id. */
export const editId = (m: Pick<Message, 'id' | 'outbox_id'>) => m.outbox_id ?? m.id;

export const PREVIEW_CHARS = 80;

/** The reply bar's text: the first 80 characters (then "..."), an attachment name, or "". */
export function replySnippet(m: Pick<Message, 'content_decrypted' | 'attachments'>): { kind: 'text' | 'file' | 'undecryptable'; text: string } {
  const text = (m.content_decrypted ?? '').trim();
  if (text) return { kind: 'text', text: [...text].length > PREVIEW_CHARS ? [...text].slice(0, PREVIEW_CHARS).join('') + '...' : text };
  const file = m.attachments[0]?.filename;
  if (file) return { kind: 'file', text: file };
  return { kind: 'undecryptable', text: '' };
}

/** The "More actions" menu opens downward, or upward when fewer than 220 px remain below the
 *  button: opening upward with room below put a row's menu near the top under the header. */
export const MENU_ROOM_PX = 220;
export const menuOpensUp = (spaceBelow: number) => spaceBelow < MENU_ROOM_PX;

export interface ActionContext {
  message: Pick<Message, 'id' | 'sender_id' | 'status' | 'deleted_at' | 'outbox_id' | 'origin'>;
  viewerId: string;
  viewerIsAdmin: boolean;
  inGroup: boolean;
  /** The viewer has claimed this forwarded author already. */
  originClaimedByViewer?: boolean;
}

export type ActionId =
  | 'reply'
  | 'react'
  | 'edit'
  | 'thread'
  | 'copy-link'
  | 'save'
  | 'pin'
  | 'claim'
  | 'report'
  | 'delete'
  | 'delete-admin';

/**
 * The actions a row offers, bar first (reply, react, edit) then the menu. Deleted rows and
 * failed unsent rows have none; rows still being sent offer only reply, edit and delete.
 */
export function availableActions(c: ActionContext): ActionId[] {
  const m = c.message;
  const own = m.sender_id === c.viewerId;
  if (m.deleted_at) return [];
  if (m.status === 'failed') return [];
  if (m.status === 'sending') {
    if (isPendingId(m.id) && !m.outbox_id) return [];
    return own ? ['reply', 'edit', 'delete'] : ['reply'];
  }
  const out: ActionId[] = ['reply', 'react'];
  if (own) out.push('edit');
  out.push('thread', 'copy-link', 'save', 'pin');
  if (m.origin?.source === 'discord' && c.inGroup && !c.originClaimedByViewer) out.push('claim');
  if (!own) out.push('report');
  if (own) out.push('delete');
  else if (c.viewerIsAdmin) out.push('delete-admin');
  return out;
}

/**
 * Where "Claim your messages" leads: the group's claims page for the message's conversation and
 * its Discord author; null outside a group or for a message not forwarded from Discord.
 */
export function claimPageOf(target: ConversationTarget, message: Pick<Message, 'origin'>): { to: string; search: { channel: string; author: string } } | null {
  const groupId = target.kind === 'dm' ? undefined : target.groupId;
  if (!groupId || message.origin?.source !== 'discord') return null;
  return { to: `/groups/${encodeURIComponent(groupId)}/discord-claims`, search: { channel: conversationOf(target), author: message.origin.author_id } };
}

/** "/report/$userId/$conversationId/$messageId", or "/report/$userId" without a conversation. */
export function reportPath(senderId: string, conversationId: string | null | undefined, messageId: string): string {
  const enc = encodeURIComponent;
  return conversationId ? `/report/${enc(senderId)}/${enc(conversationId)}/${enc(messageId)}` : `/report/${enc(senderId)}`;
}

/**
 * The outbox id a failed row is retried or discarded under: the one recorded while sending, or
 * for a stored row its own id (a message is stored under the id it was sent with).
 */
export const outboxIdOf = (m: Pick<Message, 'id' | 'outbox_id'>): string | null => m.outbox_id ?? (isPendingId(m.id) ? null : m.id);

/** Whether a failed row may be retried: it needs an outbox id and must not be rejected. */
export const canRetry = (m: Pick<Message, 'id' | 'status' | 'outbox_id' | 'retryable' | 'rejected'>) =>
  m.status === 'failed' && !!outboxIdOf(m) && m.retryable !== false && !m.rejected;

export interface ReactionEntry {
  emoji: string;
  user_ids: string[];
  count: number;
}

/** The reaction list after the viewer toggles `emoji`, and whether it was an add. */
export function toggleReaction(list: ReactionEntry[], emoji: string, viewerId: string): { list: ReactionEntry[]; adding: boolean } {
  const entry = list.find((r) => r.emoji === emoji);
  if (entry?.user_ids.includes(viewerId)) {
    const next = list
      .map((r) => (r.emoji === emoji ? { ...r, user_ids: r.user_ids.filter((u) => u !== viewerId), count: r.count - 1 } : r))
      .filter((r) => r.count > 0);
    return { list: next, adding: false };
  }
  if (entry) return { list: list.map((r) => (r === entry ? { ...r, user_ids: [...r.user_ids, viewerId], count: r.count + 1 } : r)), adding: true };
  return { list: [...list, { emoji, user_ids: [viewerId], count: 1 }], adding: true };
}
