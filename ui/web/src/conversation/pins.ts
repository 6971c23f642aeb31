// A conversation's pinned messages: the list the program reads from the server each time
// (cached for 30 s), shown as message rows, and pinning and unpinning with the list changed
// at once, restored on failure and read again afterwards.
import type { QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';
import { pinsKey } from './cache';
import type { Message } from './message';
import { toMessage, type MessageRow } from './records';

/** One entry as `list_pinned_messages` answers it. */
export interface PinnedMessage {
  id: string;
  conversation_id: string;
  message_id: string;
  pinned_by: string;
  pinned_at: string;
  content: string;
  sender_id: string;
  sender_username: string | null;
  sender_display_name?: string;
  sent_at: string;
  link_preview?: unknown;
  origin?: unknown;
}

export async function listPinnedMessages(conversationId: string, userId: string): Promise<PinnedMessage[]> {
  return (await invoke('list_pinned_messages', { conversationId, userId })) as PinnedMessage[];
}

/** The pinned snapshot drawn as a message row: its text, attachments, preview and origin. */
export function pinnedAsMessage(pin: PinnedMessage): Message {
  const row = {
    id: pin.message_id,
    conversation_id: pin.conversation_id,
    sender_id: pin.sender_id,
    sender_username: pin.sender_username,
    sender_display_name: pin.sender_display_name ?? null,
    content: pin.content,
    sent_at: pin.sent_at,
    link_preview: pin.link_preview ?? null,
    origin: pin.origin ?? null,
  } as unknown as MessageRow;
  return { ...toMessage(row), is_pinned: true };
}

export function isPinned(qc: QueryClient, conversationId: string, messageId: string): boolean {
  return (qc.getQueryData<PinnedMessage[]>(pinsKey(conversationId)) ?? []).some((p) => p.message_id === messageId);
}

/** The entry a pin adds before the server's list is read again: no preview, as pinned now. */
export function optimisticPin(message: Message, viewerId: string, now: Date = new Date()): PinnedMessage {
  const entry: PinnedMessage = {
    id: `pending-pin-${message.id}`,
    conversation_id: message.conversation_id,
    message_id: message.id,
    pinned_by: viewerId,
    pinned_at: now.toISOString(),
    content: message.content_decrypted ?? '',
    sender_id: message.sender_id,
    sender_username: message.sender_username ?? null,
    sent_at: message.sent_at_text ?? new Date(message.created_at).toISOString(),
  };
  if (message.sender_display_name) entry.sender_display_name = message.sender_display_name;
  if (message.origin) entry.origin = message.origin;
  return entry;
}

/** The list after pinning (`pin` true) or unpinning the message. */
export function withPinChange(list: PinnedMessage[], message: Message, viewerId: string, pin: boolean): PinnedMessage[] {
  if (!pin) return list.filter((p) => p.message_id !== message.id);
  if (list.some((p) => p.message_id === message.id)) return list;
  return [...list, optimisticPin(message, viewerId)];
}

/** Pins or unpins; the list changes at once, is restored when the command fails (which is
 * rethrown for the caller to show) and is read again afterwards either way. */
export async function changePin(qc: QueryClient, conversationId: string, message: Message, viewerId: string, pin: boolean): Promise<void> {
  const key = pinsKey(conversationId);
  await qc.cancelQueries({ queryKey: key });
  const before = qc.getQueryData<PinnedMessage[]>(key);
  qc.setQueryData<PinnedMessage[]>(key, withPinChange(before ?? [], message, viewerId, pin));
  try {
    await invoke(pin ? 'pin_message' : 'unpin_message', { conversationId, messageId: message.id, userId: viewerId });
  } catch (e) {
    console.error(pin ? 'Failed to pin message:' : 'Failed to unpin message:', e);
    qc.setQueryData(key, before);
    throw e;
  } finally {
    // Read again whether or not a panel or menu is showing the list now.
    void qc.fetchQuery({ queryKey: key, staleTime: 0, queryFn: () => listPinnedMessages(conversationId, viewerId) }).catch(() => {});
  }
}
