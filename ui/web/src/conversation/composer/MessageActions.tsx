import type { Message } from '../message';
import type { ConversationTarget } from '../target';

export interface MessageActionsProps {
  message: Message;
  target: ConversationTarget;
  /** The viewer may delete other people's messages here. */
  viewerIsAdmin: boolean;
  onReply: (message: Message) => void;
  onOpenThread: (message: Message) => void;
  onEdit: (message: Message) => void;
  onDelete: (message: Message) => void;
}

// The per-message action bar and menu shown on a row; none of its actions is in this build yet,
// so a row shows no actions rather than buttons that do nothing.
export function MessageActions(_props: MessageActionsProps) {
  return null;
}
