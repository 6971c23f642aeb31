// A message record for the composer's tests: a sent text by "me" in conversation "c1", with
// whatever the case changes.
import type { Message } from '../message';

export const messageOf = (over: Partial<Message> = {}): Message => ({
  id: 'm1',
  conversation_id: 'c1',
  sender_id: 'me',
  sender_display_name: null,
  content_decrypted: 'hello',
  attachments: [],
  created_at: 1000,
  undecryptable: false,
  status: 'sent',
  is_pinned: false,
  ...over,
});
