#pragma once
// The archive a user takes away: what this device holds of one conversation, or of every
// conversation and the personal vault, as one JSON document tagged "venlox-archive",
// version 1. The records are read from the account database alone (nothing goes online),
// each stored content turned into its text and attachment entries, each attachment given the
// file name it has in the folder beside the archive. An attachment the export cannot copy
// becomes a missing record that the fetch takes back later.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/attachments/key_scope.hpp"

namespace venlox::engine::data_export {

struct ArchiveAttachment {
  std::optional<std::string> name;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> size_bytes;
  std::string content_hash;
  std::string storage_key;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> key_version;
  std::optional<std::uint64_t> version;
  std::string file;
};

struct ArchiveReceipt {
  std::string reader_id;
  std::string kind;
  std::string at;
};

struct ArchiveMessage {
  std::string id;
  std::string sender_id;
  std::optional<std::string> sender_username;
  std::optional<std::string> text;
  std::vector<ArchiveAttachment> attachments;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> thread_id;
  std::string sent_at;
  std::string received_at;
  std::optional<std::string> edited_at;
  std::optional<std::string> deleted_at;
  bool saved = false;
  std::vector<ArchiveReceipt> receipts;
};

struct ArchiveConversation {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
  std::optional<std::string> peer_user_id;
  std::vector<ArchiveMessage> messages;
};

struct ArchiveVaultEntry {
  std::string id;
  std::optional<std::string> text;
  std::vector<ArchiveAttachment> attachments;
  bool pinned = false;
  std::string created_at;
  std::string updated_at;
};

struct ArchiveAccount {
  std::string user_id;
  std::optional<std::string> username;
};

struct ExportArchive {
  std::string exported_at;
  // None: the whole account (with the vault); else the one conversation asked for.
  std::optional<std::string> conversation_id;
  ArchiveAccount account;
  std::vector<ArchiveConversation> conversations;
  std::vector<ArchiveVaultEntry> vault;
};

// An attachment the export could not copy, with the key that opens its stored object.
struct MissingAttachment {
  std::string content_hash;
  std::string storage_key;
  std::string sha256;
  attachments::AttachmentKeyScope scope;
  std::optional<std::string> content_type;
  std::string file;
};

struct TextAndAttachments {
  std::optional<std::string> text;
  std::vector<ArchiveAttachment> attachments;
};

// A stored content as the archive writes it: "" stays the empty text; an envelope object
// (a leading "{", the whole text one JSON object holding "_att" or "_txt") gives its
// non-empty "_txt" and its usable "_att" entries; anything else is the text unchanged.
TextAndAttachments export_text_and_attachments(std::string_view content);

// One "_att" element: none unless it is an object with a non-empty "hash" text and a "key"
// text; other members of a wrong type count as absent.
std::optional<ArchiveAttachment> export_attachment_entry(const api::JsonValue& element);

// "<16-character hash prefix>-<name>" with the name cut to safe characters and 80 characters,
// its extension kept whole when it has at most 8 bytes; "<prefix>.<extension of the type>"
// when nothing of the name is left.
std::string export_file_name(std::string_view content_hash, const std::optional<std::string>& name,
                             const std::optional<std::string>& content_type);

// The record the fetch needs for an attachment that was not copied, or none when nothing
// could fetch it (no digest, or no key version that names a key). `conversation_id` is the
// conversation whose message carried it; none for a vault entry.
std::optional<MissingAttachment> missing_attachment_for(const ArchiveAttachment& attachment,
                                                        const std::optional<std::string>& conversation_id);

// The records of the scope, read on the one connection the caller holds under the database
// slot; ?1 is the conversation id, or NULL for every conversation (and then the vault too).
// The first failed read ends it with that database error.
core::CoreResult<ExportArchive> collect_export_archive(core::db::Connection& db, std::string_view user_id,
                                                       const std::optional<std::string>& conversation_id,
                                                       std::string exported_at);

// Writes the document through `put`, piece by piece: two-space indentation, "[]" for an
// empty list, one line feed at the end. Nothing of it is held whole.
void write_archive_json(const std::function<void(std::string_view)>& put, const ExportArchive& archive);

// The missing record's declaration, which the export's own results write it through.
const api::WireRecord<MissingAttachment>& wire_record(std::type_identity<MissingAttachment>);
api::ordered_json missing_attachment_json(const MissingAttachment& missing);

// A missing record as the interface hands it back: an object with the keys above or an
// array of the six values in that order; a repeated key, a wrong type or an unusable scope
// is refused with the reader's text.
std::expected<MissingAttachment, api::JsonError> read_missing_attachment(const api::JsonValue& value);

}  // namespace venlox::engine::data_export
