// The interface's message record, built from the rows the message-reading commands return.
// Fields may be added; none is renamed or removed, since the log, the rows, the composer and
// the action menu all read it.

import type { ImportSourceKey } from '../generated/importSources';

export type KeyScope =
  | { kind: 'content' }
  | { kind: 'vault' }
  | { kind: 'conversation'; conversation_id: string; key_version: number };

export interface Attachment {
  id: string;
  object_key?: string;
  content_hash?: string;
  sha256?: string;
  version: 1 | 2;
  needs_update?: boolean;
  filename?: string;
  content_type?: string;
  file_size?: number;
  blurhash?: string;
  width?: number;
  height?: number;
  sensitive: boolean;
  poster?: string;
  key_scope?: KeyScope;
  /** Interface only: the picture an unsent row shows while its file uploads. */
  local_preview?: string;
}

export interface LinkPreview {
  url: string;
  title: string;
  description: string | null;
  image?: Attachment;
}

export interface MessageOrigin {
  source: ImportSourceKey;
  author_id: string;
  author_name: string;
  author_username: string | null;
  author_is_bot: boolean;
  message_id?: string;
  sent_at: number;
  edited_at?: number | null;
  reply_to?: string | null;
  thread_parent?: string | null;
  reactions: { name: string; count: number }[];
}

export type MessageStatus = 'sending' | 'sent' | 'failed';

export interface Message {
  id: string;
  conversation_id: string;
  channel_id?: string;
  sender_id: string;
  sender_username?: string;
  sender_display_name: string | null;
  content_decrypted?: string;
  attachments: Attachment[];
  reply_to_message_id?: string | null;
  thread_id?: string | null;
  created_at: number;
  /** The sent time as the program wrote it; page cursors carry it back unchanged. */
  sent_at_text?: string;
  /** Only the server vouches for `created_at`: the sender's program did not seal it. */
  time_from_service?: boolean;
  edited_at?: number | null;
  deleted_at?: number | null;
  undecryptable: boolean;
  link_preview?: LinkPreview;
  origin?: MessageOrigin;
  status: MessageStatus;
  delivered?: boolean;
  rejected?: boolean;
  edit_unsent?: boolean;
  outbox_id?: string;
  retryable?: boolean;
  /** Interface only: the send waits for the conversation's file key to reach this device. */
  awaiting_file_key?: boolean;
  is_pinned: boolean;
}
