// What the composer and the message actions do to the program and to the cached pages: the
// send pipeline with its optimistic row, retry and discard of unsent rows, edits and deletes
// shown at once and rolled back on failure, and reaction toggles.
import type { QueryClient } from '@tanstack/react-query';
import { runInAction } from 'mobx';

import { discardStagedAttachment, invoke } from '../../bridge/bridge';
import { dmConversationsKey } from '../../dms/queries';
import { firstPageHolds, reactionsKey, threadKey, threadSummariesKey, type LogTarget } from '../cache';
import type { Message } from '../message';
import { toMessage, type MessageRow } from '../records';
import type { ConversationTarget } from '../target';
import { isFileKeyWait, placeholderAttachments, sentAttachments, type ComposerAttachment } from './attachments';
import type { FetchedPreview } from './linkPreviewDraft';
import { composerState } from './composerState';
import { MessageIdPool } from './idPool';
import { pendingChanges } from './pendingChanges';
import { conversationOf, editId, messagesKey, neverSent, outboxIdOf, pendingId, sendArguments, toggleReaction, type ReactionEntry } from './rules';

export interface MessagePage {
  messages: Message[];
  next_cursor: { sent_at: number; id: string } | null;
}

export interface Viewer {
  id: string;
  username: string | null;
}

export const messageIdPool = new MessageIdPool(() => invoke<string>('new_message_id'));

/**
 * The row the send command answers, as a message. Fields the answer lacks keep the optimistic
 * row's values; a row the answer does not describe well enough stays the optimistic one.
 */
export function sentMessage(row: Record<string, unknown>, fallback: Message): Message {
  if (typeof row.id !== 'string' || typeof row.conversation_id !== 'string' || typeof row.sender_id !== 'string') return { ...fallback, status: 'sent', delivered: true };
  const stored = toMessage({ ...row, sent_at: (row.sent_at as string | number | undefined) ?? fallback.created_at } as MessageRow);
  return {
    ...stored,
    sender_username: stored.sender_username ?? fallback.sender_username,
    content_decrypted: stored.content_decrypted ?? fallback.content_decrypted,
    link_preview: stored.link_preview ?? fallback.link_preview,
    // The pictures shown while uploading stay until the files themselves can be opened.
    attachments: stored.attachments.map((a, i) => {
      const local = fallback.attachments[i];
      return local?.local_preview && local.filename === a.filename ? { ...a, local_preview: local.local_preview } : a;
    }),
  };
}

/** Changes the cached first page of the target, if the log has loaded it. */
export function updatePage(qc: QueryClient, target: ConversationTarget, change: (messages: Message[]) => Message[]) {
  const key = messagesKey(target);
  if (!key) return;
  qc.setQueryData<MessagePage>(key, (page) => (page ? { ...page, messages: change(page.messages) } : page));
}

const patch = (id: string, change: (m: Message) => Message) => (list: Message[]) => list.map((m) => (m.id === id ? change(m) : m));

export function findMessage(qc: QueryClient, target: ConversationTarget, id: string): Message | undefined {
  const key = messagesKey(target);
  return key ? qc.getQueryData<MessagePage>(key)?.messages.find((m) => m.id === id) : undefined;
}

/** Re-reads the target's messages (and its thread and summaries for a thread). */
export function rereadConversation(qc: QueryClient, target: ConversationTarget, alsoLastMessage = false) {
  const key = messagesKey(target);
  const reads: Promise<unknown>[] = [];
  if (key) reads.push(qc.invalidateQueries({ queryKey: key }));
  if (target.kind === 'thread') {
    reads.push(qc.invalidateQueries({ queryKey: threadKey(target.threadId) }));
    reads.push(qc.invalidateQueries({ queryKey: threadSummariesKey(target.conversationId) }));
  }
  if (alsoLastMessage) reads.push(qc.invalidateQueries({ queryKey: ['last-message'] }));
  return Promise.all(reads);
}

export interface SendRequest {
  target: ConversationTarget;
  viewer: Viewer;
  text: string;
  replyTo: Message | null;
  /** The files, in order; none is still loading. */
  attachments?: ComposerAttachment[];
  /**
   * Gives the text and the files back when the send fails and no cached row is left to show
   * or retry it; the files' staged bytes are then the composer's again.
   */
  restore?: (text: string, files: ComposerAttachment[]) => void;
  /** The composer's ready link-preview draft for an address of the text. */
  linkPreview?: FetchedPreview | null;
}

/** Staged bytes no row and no composer holds any more (the files, and the preview's picture). */
function discardStaged(list: readonly ComposerAttachment[], preview?: FetchedPreview | null) {
  for (const a of list) if (a.source?.kind === 'staged') void discardStagedAttachment(a.source.id).catch(() => undefined);
  if (preview?.image) void discardStagedAttachment(preview.image.stagedId).catch(() => undefined);
}

/**
 * Sends one message: an optimistic row appears at once (its files as uploading tiles), the id
 * comes from the pool (or one extra `new_message_id`), and the stored row replaces the
 * optimistic one. A failure leaves the row marked failed; a failure before the send leaves it
 * not retryable; a send that waits for the conversation's file key stays pending and says so.
 */
export async function sendMessage(qc: QueryClient, req: SendRequest, now = Date.now()): Promise<Message | null> {
  const text = req.text.trim();
  const files = req.attachments ?? [];
  if (!text && files.length === 0) return null;
  runInAction(() => composerState.setDeleteFailed(false));
  const localId = pendingId(now);
  const ready = messageIdPool.take();
  const optimistic: Message = {
    id: localId,
    conversation_id: conversationOf(req.target),
    channel_id: req.target.kind === 'channel' ? req.target.channelId : undefined,
    sender_id: req.viewer.id,
    sender_username: req.viewer.username ?? undefined,
    sender_display_name: null,
    content_decrypted: text,
    attachments: placeholderAttachments(files),
    reply_to_message_id: req.replyTo?.id ?? null,
    thread_id: req.target.kind === 'thread' ? req.target.threadId : null,
    created_at: now,
    undecryptable: false,
    status: 'sending',
    outbox_id: ready ?? undefined,
    is_pinned: false,
  };
  const preview = req.linkPreview ?? null;
  if (preview) optimistic.link_preview = { url: preview.url, title: preview.title, description: preview.description };
  updatePage(qc, req.target, (list) => [...list, optimistic]);
  runInAction(() => composerState.clearReply());
  if (req.target.kind === 'dm') moveDmToTop(qc, req.viewer.id, req.target.conversationId);

  let outboxId = ready;
  let attachments: Record<string, unknown>[];
  try {
    if (!outboxId) {
      outboxId = await invoke<string>('new_message_id');
      const id = outboxId;
      updatePage(qc, req.target, patch(localId, (m) => ({ ...m, outbox_id: id })));
    }
    attachments = sentAttachments(files);
  } catch (e) {
    console.error('Failed to send message:', e);
    updatePage(qc, req.target, patch(localId, (m) => ({ ...m, status: 'failed', retryable: false })));
    giveBack(qc, req, [localId], text, files);
    discardStaged([], preview);
    return null;
  }

  try {
    const row = await invoke<Record<string, unknown>>(
      'send_message',
      sendArguments({
        target: req.target,
        senderId: req.viewer.id,
        senderUsername: req.viewer.username,
        text,
        replyToId: req.replyTo?.id ?? null,
        messageId: outboxId,
        attachments,
        linkPreview: preview,
      }),
    );
    const stored = sentMessage(row ?? {}, { ...optimistic, outbox_id: outboxId });
    if (req.viewer.username) stored.sender_username = req.viewer.username;
    updatePage(qc, req.target, (list) =>
      list.some((m) => m.id === localId) ? list.map((m) => (m.id === localId ? stored : m)) : list.some((m) => m.id === stored.id) ? list : [...list, stored],
    );
    qc.setQueryData(reactionsKey(stored.id), []);
    void qc.invalidateQueries({ queryKey: ['last-message'] });
    if (req.target.kind === 'thread') void rereadConversation(qc, req.target);
    return stored;
  } catch (e) {
    console.error('Failed to send message:', e);
    if (isFileKeyWait(e)) {
      // Stored and pending, with its own copy of the bytes: it goes out by itself once the
      // key arrives.
      discardStaged(files, preview);
      updatePage(qc, req.target, patch(localId, (m) => ({ ...m, awaiting_file_key: true, outbox_id: outboxId ?? m.outbox_id })));
      return null;
    }
    updatePage(qc, req.target, patch(localId, (m) => ({ ...m, status: 'failed', outbox_id: outboxId ?? m.outbox_id })));
    const ids = outboxId ? [localId, outboxId] : [localId];
    discardStaged([], preview);
    void rereadConversation(qc, req.target);
    if (files.length > 0 && outboxId && req.restore && req.target.kind !== 'thread' && ids.some((id) => findMessage(qc, req.target, id))) {
      await giveBackUnstoredFiles(req, req.target, outboxId, text, files);
      return null;
    }
    giveBack(qc, req, ids, text, files);
    return null;
  }
}

// A loaded log keeps the failed row. When the program stored nothing under the message's id
// (a refusal: a file too large, gone or no longer staged) that row can never be sent and the
// staged bytes of dropped and pasted files exist nowhere else, so the files go back to the
// composer with the text. Only a read that shows the id missing counts: a row that was stored
// owns copies of the bytes, and giving its files back as well could send them twice.
async function giveBackUnstoredFiles(req: SendRequest, target: LogTarget, outboxId: string, text: string, files: ComposerAttachment[]) {
  if ((await firstPageHolds(target, outboxId)) === false) req.restore!(text, files);
  else discardStaged(files);
}

// A failed send whose row no page holds (a thread, or a log not loaded yet) would lose the
// text and the files the composer already cleared, so they go back to the writer; a refusal
// before anything was stored (a file too large or gone) leaves the staged bytes of dropped and
// pasted files nowhere else. The row may be the optimistic one or, when the log was re-read
// while the send waited, the program's own row under the message's id: either shows the
// failure, and nothing must come back as well, or a second Enter would send it twice.
function giveBack(qc: QueryClient, req: SendRequest, ids: string[], text: string, files: ComposerAttachment[]) {
  if (req.restore && !ids.some((id) => findMessage(qc, req.target, id))) req.restore(text, files);
  else discardStaged(files);
}

// The direct-message list shows the conversation just written to first.
function moveDmToTop(qc: QueryClient, userId: string, conversationId: string) {
  qc.setQueryData<Array<{ id: string }>>(dmConversationsKey(userId), (list) => {
    if (!Array.isArray(list)) return list;
    const i = list.findIndex((d) => d.id === conversationId);
    return i <= 0 ? list : [list[i], ...list.slice(0, i), ...list.slice(i + 1)];
  });
}

/** Sends an unsent row again; it shows "sending" until the command settles. */
export async function retryMessage(qc: QueryClient, target: ConversationTarget, message: Message) {
  const outbox = outboxIdOf(message);
  if (!outbox) return;
  updatePage(qc, target, patch(message.id, (m) => ({ ...m, status: 'sending' })));
  try {
    await invoke('retry_message', { messageId: outbox });
  } catch (e) {
    console.error('Failed to send message:', e);
    updatePage(qc, target, patch(message.id, (m) => ({ ...m, status: 'failed' })));
  } finally {
    await rereadConversation(qc, target, true);
  }
}

/**
 * Drops an unsent row from the outbox and from the view at once. The row stays hidden until
 * the re-read after the discard has landed, so a re-read that was already on its way cannot
 * bring it back; a discard that failed shows it again then.
 */
export async function discardMessage(qc: QueryClient, target: ConversationTarget, message: Message) {
  const outbox = outboxIdOf(message);
  const ids = outbox && outbox !== message.id ? [message.id, outbox] : [message.id];
  runInAction(() => pendingChanges.addDiscard(ids));
  updatePage(qc, target, (list) => list.filter((m) => m.id !== message.id));
  try {
    if (outbox) await invoke('discard_unsent_message', { messageId: outbox });
  } catch (e) {
    console.error('Failed to delete message:', e);
  } finally {
    await rereadConversation(qc, target, true);
    runInAction(() => pendingChanges.clearDiscard(ids));
  }
}

/**
 * Saves an edit: the row shows the new text at once; on failure the change is rolled back and,
 * unless the re-read row says the edit is still unsent or another edit began, the bar reopens.
 */
export async function saveEdit(qc: QueryClient, target: ConversationTarget, viewer: Viewer, message: Message, newText: string, now = Date.now()) {
  const text = newText.trim();
  if (!text) return false;
  const generation = composerState.editGeneration;
  runInAction(() => {
    composerState.closeEdit();
    pendingChanges.setEdit(message.id, text);
  });
  try {
    await invoke('edit_message', { conversationId: conversationOf(target), messageId: editId(message), userId: viewer.id, newContent: text, linkPreview: null });
    updatePage(qc, target, patch(message.id, (m) => ({ ...m, content_decrypted: text, edited_at: now, edit_unsent: false })));
    runInAction(() => pendingChanges.clearEdit(message.id));
    return true;
  } catch (e) {
    console.error('Failed to edit message:', e);
    runInAction(() => pendingChanges.clearEdit(message.id));
    await rereadConversation(qc, target);
    const reread = findMessage(qc, target, message.id);
    runInAction(() => {
      if (!reread?.edit_unsent && composerState.editGeneration === generation && !composerState.editing) composerState.startEdit(reread ?? message, newText);
    });
    return false;
  }
}

/**
 * Confirms a delete: a row never sent is discarded from the outbox; a sent one becomes a
 * tombstone at once and is deleted for everyone, restored when that fails.
 */
export async function confirmDelete(qc: QueryClient, target: ConversationTarget, viewer: Viewer, message: Message, now = Date.now()) {
  runInAction(() => {
    composerState.setDeleteBusy(true);
    composerState.setDeleteFailed(false);
  });
  if (neverSent(message)) {
    await discardMessage(qc, target, message);
    runInAction(() => composerState.closeDelete());
    return true;
  }
  runInAction(() => pendingChanges.addDeletion(message.id));
  try {
    await invoke('delete_message', { messageId: message.id, userId: viewer.id });
    updatePage(qc, target, patch(message.id, (m) => ({ ...m, content_decrypted: undefined, attachments: [], link_preview: undefined, deleted_at: now })));
    return true;
  } catch (e) {
    console.error('Failed to delete message:', e);
    runInAction(() => composerState.setDeleteFailed(true));
    return false;
  } finally {
    runInAction(() => {
      pendingChanges.clearDeletion(message.id);
      composerState.closeDelete();
    });
  }
}

/** Adds or removes the viewer's reaction; the list changes at once and is re-read after. */
export async function toggleMessageReaction(qc: QueryClient, viewer: Viewer, messageId: string, emoji: string) {
  const key = reactionsKey(messageId);
  const before = qc.getQueryData<ReactionEntry[]>(key) ?? [];
  const { list, adding } = toggleReaction(before, emoji, viewer.id);
  qc.setQueryData(key, list);
  try {
    await invoke(adding ? 'add_reaction' : 'remove_reaction', { messageId, userId: viewer.id, emoji });
  } catch (e) {
    console.warn('[reactions] toggle failed:', e);
    qc.setQueryData(key, before);
  } finally {
    void qc.invalidateQueries({ queryKey: key });
  }
}
