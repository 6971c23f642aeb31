// Which conversation a view, a composer or an action belongs to. A group channel's messages live
// in the conversation whose id is the channel id; a thread lives inside its parent conversation.
export type ConversationTarget =
  | { kind: 'channel'; groupId: string; channelId: string; conversationId: string }
  | { kind: 'dm'; conversationId: string }
  | { kind: 'thread'; conversationId: string; threadId: string; groupId?: string; channelId?: string };

/** The key drafts are kept under: one per channel, direct message and thread. */
export function draftKey(target: ConversationTarget): string {
  switch (target.kind) {
    case 'channel':
      return `channel:${target.channelId}`;
    case 'dm':
      return `conv:${target.conversationId}`;
    case 'thread':
      return `thread:${target.threadId}`;
  }
}
