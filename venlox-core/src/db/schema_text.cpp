#include "venlox/core/db/schema.hpp"

namespace venlox::core::db {

// Replayed on every open: every statement creates its object only when it is absent, so
// an existing database gains whatever a newer build added and loses nothing. Columns
// added to existing tables come from kAdditiveColumns, which runs first.
const char* const kSchemaText = R"SQL(
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS identity_key (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  public_key BLOB NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS message (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  ciphertext BLOB NOT NULL,
  content TEXT,
  reply_to_id TEXT,
  sent_at TEXT NOT NULL,
  received_at TEXT NOT NULL DEFAULT (datetime('now')),
  delivered INTEGER NOT NULL DEFAULT 0,
  edited_at TEXT,
  deleted_at TEXT,
  thread_id TEXT,
  undecryptable TEXT CHECK (undecryptable IS NULL OR (undecryptable IN ('stranded', 'failed', 'lineage') AND content IS NULL)),
  send_state TEXT CHECK (send_state IS NULL OR (send_state IN ('pending', 'failed', 'rejected') AND undecryptable IS NULL AND content IS NOT NULL)),
  origin TEXT CHECK (origin IS NULL OR origin = 'transfer'),
  link_preview TEXT,
  forward_origin TEXT,
  origin_source_id TEXT,
  sent_at_source TEXT CHECK (sent_at_source IS NULL OR sent_at_source = 'service')
);

CREATE TABLE IF NOT EXISTS known_envelope (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('own', 'opened')),
  recorded_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Rows in the order they are written, found through their digest's first 8 bytes: keyed by
-- the whole digest, each row went to a random page of the table and a catch-up's commits
-- wrote more pages per envelope the more the table held.
CREATE TABLE IF NOT EXISTS envelope_digest (
  digest BLOB NOT NULL,
  envelope_id TEXT NOT NULL,
  recorded_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_envelope_digest_prefix ON envelope_digest (substr(digest, 1, 8));

CREATE TABLE IF NOT EXISTS undecryptable_reason (
  message_id TEXT PRIMARY KEY,
  reason TEXT NOT NULL,
  group_generation INTEGER,
  group_epoch INTEGER
);

CREATE TABLE IF NOT EXISTS own_key_package (
  ref BLOB PRIMARY KEY,
  built_at TEXT NOT NULL DEFAULT (datetime('now'))
) WITHOUT ROWID;

-- outbox_attachment lives in the queued-attachment store (outbox_store.cpp).

CREATE TABLE IF NOT EXISTS outbox_edit (
  target_message_id TEXT PRIMARY KEY,
  envelope_id TEXT NOT NULL UNIQUE,
  conversation_id TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  content TEXT NOT NULL,
  send_state TEXT NOT NULL DEFAULT 'pending' CHECK (send_state IN ('pending', 'failed', 'rejected')),
  link_preview TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE IF NOT EXISTS dm_conversation (
  id TEXT PRIMARY KEY,
  peer_user_id TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS preferences (
  preferences TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS ui_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO ui_state (key, value)
  VALUES ('window_state', '{"width":1024,"height":768,"x":0,"y":0}');

CREATE TABLE IF NOT EXISTS mls_kv (
  scope TEXT NOT NULL,
  key BLOB NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY (scope, key)
);

CREATE TABLE IF NOT EXISTS mls_self_update (
  conversation_id TEXT PRIMARY KEY,
  last_epoch INTEGER NOT NULL,
  last_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS mls_generation (
  conversation_id TEXT PRIMARY KEY,
  generation INTEGER NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS user_cache (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  preferred_name TEXT
);

CREATE TABLE IF NOT EXISTS group_alias_cache (
  group_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (group_id, user_id)
);

CREATE TABLE IF NOT EXISTS message_receipt (
  message_id TEXT NOT NULL,
  reader_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('delivered', 'read')),
  at TEXT NOT NULL,
  PRIMARY KEY (message_id, reader_id, kind)
);

CREATE TABLE IF NOT EXISTS contact_verification (
  peer_user_id TEXT PRIMARY KEY,
  account_id_pub BLOB NOT NULL,
  identity_version INTEGER NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  first_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS key_change_notice (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  peer_user_id TEXT NOT NULL,
  old_account_id_pub BLOB NOT NULL,
  new_account_id_pub BLOB NOT NULL CHECK (new_account_id_pub <> old_account_id_pub),
  detected_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE IF NOT EXISTS verification_record (
  peer_user_id TEXT PRIMARY KEY,
  key_fp TEXT NOT NULL CHECK (length(key_fp) = 64),
  verified INTEGER NOT NULL CHECK (verified IN (0, 1)),
  decided_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS read_cursor (
  conversation_id TEXT PRIMARY KEY,
  last_read_at TEXT NOT NULL,
  last_read_message_id TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS bookmark (
  message_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- The full-text index (message_fts, message_search_key and their triggers) is laid out by
-- ensure_search_layout, which runs after this text.

CREATE TABLE IF NOT EXISTS conversation_cache (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('channel', 'dm')),
  name TEXT,
  group_id TEXT,
  group_name TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS pin_key_cache (
  conversation_id TEXT PRIMARY KEY,
  kpin BLOB NOT NULL,
  wrapped_generation INTEGER NOT NULL DEFAULT 0,
  wrapped_epoch INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS file_key_cache (
  conversation_id TEXT PRIMARY KEY,
  keyring BLOB NOT NULL,
  wrapped_generation INTEGER NOT NULL DEFAULT 0,
  wrapped_epoch INTEGER NOT NULL DEFAULT 0,
  rotation_owed_generation INTEGER,
  rotation_owed_epoch INTEGER,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS file_kek_history (
  mls_group_id TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  kek BLOB NOT NULL CHECK (length(kek) = 32),
  PRIMARY KEY (mls_group_id, epoch)
);

CREATE TABLE IF NOT EXISTS vault_entry_cache (
  id TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS vault_outbox (
  id TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL,
  send_state TEXT NOT NULL DEFAULT 'pending' CHECK (send_state IN ('pending', 'failed', 'rejected'))
);

CREATE TABLE IF NOT EXISTS outbox_claim (
  key TEXT PRIMARY KEY,
  holder TEXT NOT NULL,
  until_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS pending_message_change (
  envelope_id TEXT PRIMARY KEY,
  target_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('edit', 'redact', 'tombstone')),
  actor_id TEXT,
  content TEXT,
  seq INTEGER NOT NULL DEFAULT 0,
  recorded_at TEXT NOT NULL DEFAULT (datetime('now')),
  CHECK ((content IS NOT NULL) = (kind = 'edit')),
  CHECK ((actor_id IS NULL) = (kind = 'tombstone'))
);

CREATE TABLE IF NOT EXISTS history_transfer_local (
  transfer_id TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('src', 'dst')),
  peer_device_id TEXT NOT NULL,
  peer_device_name TEXT,
  via TEXT NOT NULL CHECK (via IN ('link', 'sibling')),
  state TEXT NOT NULL CHECK (state IN ('awaiting_approval', 'transferring', 'paused', 'completed', 'declined', 'cancelled', 'expired', 'failed')),
  kem_sk BLOB,
  transfer_key BLOB CHECK (transfer_key IS NULL OR length(transfer_key) = 32),
  req BLOB NOT NULL,
  acc BLOB,
  plan TEXT,
  cursor TEXT,
  next_index INTEGER NOT NULL DEFAULT 0 CHECK (next_index >= 0),
  prev_hash BLOB NOT NULL DEFAULT (zeroblob(32)) CHECK (length(prev_hash) = 32),
  final_index INTEGER,
  chunks_done INTEGER NOT NULL DEFAULT 0 CHECK (chunks_done >= 0),
  rows_done INTEGER NOT NULL DEFAULT 0 CHECK (rows_done >= 0),
  rows_skipped INTEGER NOT NULL DEFAULT 0 CHECK (rows_skipped >= 0),
  deferred_count INTEGER NOT NULL DEFAULT 0 CHECK (deferred_count >= 0),
  local_deferred INTEGER NOT NULL DEFAULT 0 CHECK (local_deferred >= 0),
  estimated_total INTEGER CHECK (estimated_total IS NULL OR estimated_total >= 0),
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  CHECK (role = 'dst' OR kem_sk IS NULL),
  CHECK (state IN ('awaiting_approval', 'transferring', 'paused') OR (kem_sk IS NULL AND transfer_key IS NULL))
);

CREATE TABLE IF NOT EXISTS history_transfer_outgoing (
  transfer_id TEXT NOT NULL,
  idx INTEGER NOT NULL CHECK (idx >= 0),
  sealed BLOB NOT NULL,
  PRIMARY KEY (transfer_id, idx)
);

CREATE TABLE IF NOT EXISTS video_poster_cache (
  content_hash TEXT PRIMARY KEY CHECK (length(content_hash) BETWEEN 1 AND 128),
  jpeg TEXT CHECK (jpeg IS NULL OR length(jpeg) BETWEEN 1 AND 16384),
  blurhash TEXT NOT NULL CHECK (length(blurhash) BETWEEN 6 AND 128),
  width INTEGER NOT NULL CHECK (width > 0),
  height INTEGER NOT NULL CHECK (height > 0),
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS bot_consumed_host_request (
  request_id TEXT PRIMARY KEY CHECK (length(request_id) BETWEEN 1 AND 64),
  consumed_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS bot_trigger_cursor (
  channel_id TEXT PRIMARY KEY CHECK (length(channel_id) BETWEEN 1 AND 64),
  sent_at TEXT NOT NULL,
  message_id TEXT NOT NULL CHECK (length(message_id) <= 64)
);

CREATE TABLE IF NOT EXISTS bot_app_accepted (
  installation_id TEXT PRIMARY KEY CHECK (length(installation_id) BETWEEN 1 AND 128),
  seq INTEGER NOT NULL CHECK (seq >= 0),
  last_report TEXT
);

CREATE TABLE IF NOT EXISTS bot_app_accepted_hash (
  installation_id TEXT NOT NULL CHECK (length(installation_id) BETWEEN 1 AND 128),
  seq INTEGER NOT NULL CHECK (seq >= 1),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  app_hash TEXT NOT NULL CHECK (length(app_hash) = 64),
  PRIMARY KEY (installation_id, seq, ordinal),
  UNIQUE (installation_id, seq, app_hash)
);

CREATE TABLE IF NOT EXISTS discord_claim_record (
  id TEXT PRIMARY KEY CHECK (length(id) BETWEEN 1 AND 64),
  group_id TEXT NOT NULL CHECK (length(group_id) BETWEEN 1 AND 128),
  poster_id TEXT NOT NULL CHECK (length(poster_id) BETWEEN 1 AND 128),
  op TEXT NOT NULL CHECK (op IN ('claim', 'unclaim', 'revoke')),
  discord_user_id TEXT CHECK (discord_user_id IS NULL OR length(discord_user_id) BETWEEN 1 AND 20),
  kid TEXT,
  iat INTEGER,
  target_id TEXT,
  CHECK ((op = 'claim' AND discord_user_id IS NOT NULL AND kid IS NOT NULL AND iat IS NOT NULL AND target_id IS NULL)
      OR (op <> 'claim' AND target_id IS NOT NULL AND discord_user_id IS NULL AND kid IS NULL AND iat IS NULL))
);

CREATE INDEX IF NOT EXISTS idx_message_thread ON message (thread_id, sent_at);
CREATE INDEX IF NOT EXISTS idx_message_received_at ON message (received_at);
CREATE INDEX IF NOT EXISTS idx_message_send_state ON message (sent_at) WHERE send_state IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_message_unsent_line ON message (conversation_id, sent_at, id) WHERE send_state IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_message_receipt_message ON message_receipt (message_id);
CREATE INDEX IF NOT EXISTS idx_key_change_notice_peer ON key_change_notice (peer_user_id, detected_at);
CREATE INDEX IF NOT EXISTS idx_bookmark_created_at ON bookmark (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversation_cache_name ON conversation_cache (name);
CREATE INDEX IF NOT EXISTS idx_vault_entry_cache_created ON vault_entry_cache (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_pending_message_change_target ON pending_message_change (target_id);
CREATE INDEX IF NOT EXISTS idx_pending_message_change_conversation ON pending_message_change (conversation_id, recorded_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_history_transfer_local_one_receiving ON history_transfer_local (role)
  WHERE role = 'dst' AND state IN ('awaiting_approval', 'transferring', 'paused');
CREATE INDEX IF NOT EXISTS idx_discord_claim_record_group ON discord_claim_record (group_id);

CREATE TRIGGER IF NOT EXISTS message_forward_origin_follows_content
AFTER UPDATE OF content ON message
WHEN NEW.content IS NULL AND NEW.forward_origin IS NOT NULL
BEGIN
  UPDATE message SET forward_origin = NULL WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS message_link_preview_follows_content
AFTER UPDATE OF content ON message
WHEN NEW.content IS NULL AND NEW.link_preview IS NOT NULL
BEGIN
  UPDATE message SET link_preview = NULL WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS message_receipt_read_implies_delivered
AFTER INSERT ON message_receipt
WHEN NEW.kind = 'read'
BEGIN
  INSERT OR IGNORE INTO message_receipt (message_id, reader_id, kind, at)
    VALUES (NEW.message_id, NEW.reader_id, 'delivered', NEW.at);
END;

CREATE TRIGGER IF NOT EXISTS contact_verification_key_change
AFTER UPDATE OF account_id_pub ON contact_verification
WHEN OLD.account_id_pub IS NOT NEW.account_id_pub
BEGIN
  INSERT INTO key_change_notice (peer_user_id, old_account_id_pub, new_account_id_pub)
    VALUES (NEW.peer_user_id, OLD.account_id_pub, NEW.account_id_pub);
END;

CREATE TRIGGER IF NOT EXISTS history_transfer_local_index_forward
BEFORE UPDATE OF next_index ON history_transfer_local
WHEN NEW.next_index < OLD.next_index
BEGIN
  SELECT RAISE(ABORT, 'history_transfer_local: next_index only moves forward');
END;

CREATE TRIGGER IF NOT EXISTS history_transfer_local_ended_stays_ended
BEFORE UPDATE OF state ON history_transfer_local
WHEN OLD.state IN ('completed', 'declined', 'cancelled', 'expired', 'failed') AND NEW.state <> OLD.state
BEGIN
  SELECT RAISE(ABORT, 'history_transfer_local: an ended transfer never reopens');
END;

CREATE TRIGGER IF NOT EXISTS bot_app_accepted_seq_never_goes_back
BEFORE UPDATE OF seq ON bot_app_accepted
FOR EACH ROW WHEN NEW.seq < OLD.seq
BEGIN
  SELECT RAISE(ABORT, 'an accepted App approval seq never goes back');
END;

CREATE TRIGGER IF NOT EXISTS bot_app_accepted_hash_append_only
BEFORE UPDATE ON bot_app_accepted_hash
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'accepted App hashes are append-only');
END;
)SQL";

}  // namespace venlox::core::db
