// Message links: "venlox://m/<conversation id>/<message id>", copied to the clipboard and
// opened by resolving them against the local database.
import { invoke } from '../bridge/bridge';

const ID = /^[A-Za-z0-9_-]{1,64}$/;

export function messageLink(conversationId: string, messageId: string): string | null {
  return ID.test(conversationId) && ID.test(messageId) ? `venlox://m/${conversationId}/${messageId}` : null;
}

export function parseMessageLink(link: string): { conversationId: string; messageId: string } | null {
  const m = /^venlox:\/\/m\/([^/]+)\/([^/]+)$/.exec(link.trim());
  if (!m || !ID.test(m[1]) || !ID.test(m[2])) return null;
  return { conversationId: m[1], messageId: m[2] };
}

/** Copies a message's link; the answer is the text the action shows for 2,000 ms. */
export async function copyMessageLink(conversationId: string, messageId: string, write = (t: string) => navigator.clipboard.writeText(t)): Promise<'copied' | 'failed'> {
  const link = messageLink(conversationId, messageId);
  if (!link) return 'failed';
  try {
    await write(link);
    return 'copied';
  } catch {
    return 'failed';
  }
}

/** Where a message link leads, or null when the message is not on this device (a failure counts as that). */
export async function resolveMessageLink(link: string): Promise<{ conversationId: string; messageId: string } | null> {
  const parsed = parseMessageLink(link);
  return parsed ? resolveMessage(parsed.conversationId, parsed.messageId) : null;
}

/** The message when this device holds it in that conversation, else null (a failure counts as that). */
export async function resolveMessage(conversationId: string, messageId: string): Promise<{ conversationId: string; messageId: string } | null> {
  try {
    const r = await invoke<{ found?: boolean; conversation_id?: string; message_id?: string }>('resolve_message_permalink', { conversationId, messageId });
    if (!r?.found || typeof r.conversation_id !== 'string' || typeof r.message_id !== 'string') return null;
    return { conversationId: r.conversation_id, messageId: r.message_id };
  } catch {
    return null;
  }
}
