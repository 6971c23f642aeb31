/*
 * Reads the local database into one in-memory ExportArchive and settles what each attachment is
 * called on disk and how it is described when its bytes are not copied. collect_export_archive
 * drives the reads: usernames, bookmarked ids and receipts are loaded first as lookup tables, then
 * each conversation's messages are read and joined against them. The vault comes last, and only
 * when no conversation id narrows the export. The first read that fails ends the collection with
 * its error, so no partial archive is returned. Message and vault content go through the same
 * conversion into text and attachment entries.
 */
#include "venlox/engine/export/archive.hpp"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "venlox/api/attachment_content.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/content_types.hpp"
#include "venlox/engine/stores/message_store/copied_rows.hpp"

namespace venlox::engine::data_export {

namespace {

using core::CoreResult;
using core::db::SqlValue;
using core::db::Statement;

// Leading characters of the content hash that begin every exported file name. They keep apart two
// attachments that share a name but not these characters.
constexpr std::size_t kHashPrefix = 16;
// Limits the name without its extension. A name with a kept extension is therefore at most 16 + 1
// + 80 + 1 + 8 = 106 bytes long.
constexpr std::size_t kNameCut = 80;
// A longer run after the last dot counts as part of the name and is cut along with it.
constexpr std::size_t kLongestKeptExtension = 8;

bool kept_in_file_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Every character outside the kept set becomes one "_", however many bytes it takes; the
// result is ASCII, so cutting it by bytes cuts it by characters.
std::string sanitised_name(std::string_view name) {
  std::string out;
  // The result is never longer than the input, so this one reservation is enough.
  out.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte of the character already replaced
    // "naïve.txt" becomes "na_ve.txt": the first byte of "ï" gives the "_" and its second byte was
    // skipped above.
    out.push_back(kept_in_file_name(c) ? c : '_');
  }
  return out;
}

// ---- the reads ----

template <class Row>
CoreResult<void> for_each_row(Statement& statement, Row row) {
  // Ends at the first step error or the first error from the callback and hands that error back
  // unchanged. Rows taken before it stay in the caller's container, which the callers here then
  // discard.
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto taken = row(statement); !taken) return taken;
  }
}

// No conversation id becomes SQL NULL, which the bookmark query reads as "no filter".
SqlValue scope_parameter(const std::optional<std::string>& conversation_id) {
  return conversation_id ? SqlValue(std::string_view(*conversation_id)) : SqlValue(nullptr);
}

using UserNames = std::unordered_map<std::string, std::string>;
using ReceiptLists = std::unordered_map<std::string, std::vector<ArchiveReceipt>>;

// Reads the whole table whatever the scope, since a sender or the account itself may be any user
// in it. An id without a row is not an error; username_of then yields no name.
CoreResult<UserNames> read_user_names(core::db::Connection& db) {
  auto statement = db.prepare("SELECT id, username FROM user_cache");
  if (!statement) return std::unexpected(std::move(statement.error()));
  UserNames names;
  auto read = for_each_row(*statement, [&](const Statement& row) -> CoreResult<void> {
    auto id = row.text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto username = row.text(1);
    if (!username) return std::unexpected(std::move(username.error()));
    names.insert_or_assign(std::move(*id), std::move(*username));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return names;
}

CoreResult<std::unordered_set<std::string>> read_saved_ids(core::db::Connection& db, const SqlValue& scope) {
  // One statement serves both scopes. With NULL bound the first test holds for every row; the
  // comparison alone would select nothing, because "= NULL" is never true in SQL.
  auto statement = db.prepare("SELECT message_id FROM bookmark WHERE ?1 IS NULL OR conversation_id = ?1", {scope});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::unordered_set<std::string> saved;
  auto read = for_each_row(*statement, [&](const Statement& row) -> CoreResult<void> {
    auto id = row.text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    saved.insert(std::move(*id));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return saved;
}

// The view points into the argument, so the caller's string must outlive every use of the result;
// a temporary must not be passed.
std::optional<std::string_view> scope_of(const std::optional<std::string>& conversation_id) {
  if (!conversation_id) return std::nullopt;
  return std::string_view(*conversation_id);
}

// Groups the receipts by message id up front, so read_messages needs one lookup per message
// instead of one query.
CoreResult<ReceiptLists> read_receipts(core::db::Connection& db, std::optional<std::string_view> scope) {
  auto rows = message_store::receipts_in_scope(db, scope);
  if (!rows) return std::unexpected(std::move(rows.error()));
  ReceiptLists receipts;
  // The subscript creates the list when an id is first met. Receipts of one message keep the order
  // in which the rows came.
  for (auto& row : *rows)
    receipts[std::move(row.message_id)].push_back(
        ArchiveReceipt{.reader_id = std::move(row.reader_id), .kind = std::move(row.kind), .at = std::move(row.at)});
  return receipts;
}

// The conversations leave here with empty message lists; read_messages fills them one at a time.
CoreResult<std::vector<ArchiveConversation>> read_conversations(core::db::Connection& db,
                                                                std::optional<std::string_view> scope) {
  auto rows = message_store::conversations_with_messages(db, scope);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ArchiveConversation> conversations;
  for (auto& row : *rows)
    conversations.push_back(ArchiveConversation{.id = std::move(row.id),
                                                .kind = std::move(row.kind),
                                                .name = std::move(row.name),
                                                .group_id = std::move(row.group_id),
                                                .group_name = std::move(row.group_name),
                                                .peer_user_id = std::move(row.peer_user_id)});
  return conversations;
}

// References to tables owned by collect_export_archive, which must outlive every read_messages
// call. The receipts are not const because each message takes its list out of the table.
struct MessageLookups {
  const UserNames& names;
  const std::unordered_set<std::string>& saved;
  ReceiptLists& receipts;
};

// An unknown id gives nullopt, which the writer turns into null.
std::optional<std::string> username_of(const UserNames& names, const std::string& id) {
  auto found = names.find(id);
  return found == names.end() ? std::nullopt : std::optional<std::string>(found->second);
}

CoreResult<void> read_messages(core::db::Connection& db, ArchiveConversation& conversation, MessageLookups lookups) {
  // The id is taken from the conversation being filled, and each row is appended in the order it
  // is delivered. An error returned from the callback is meant for the caller, like one from the
  // query.
  return message_store::for_each_conversation_row(db, conversation.id, [&](message_store::CopiedMessage&& row) -> CoreResult<void> {
    // The ids are moved out of the row here, so the lookups further down must use message.id and
    // message.sender_id, not the row's fields.
    ArchiveMessage message{.id = std::move(row.id), .sender_id = std::move(row.sender_id)};
    // A deleted message keeps its row, times and receipts, never its text or files.
    if (row.content && !row.deleted_at) {
      auto converted = export_text_and_attachments(*row.content);
      message.text = std::move(converted.text);
      message.attachments = std::move(converted.attachments);
    }
    message.reply_to_id = std::move(row.reply_to_id);
    message.thread_id = std::move(row.thread_id);
    message.sent_at = std::move(row.sent_at);
    message.received_at = std::move(row.received_at);
    message.edited_at = std::move(row.edited_at);
    message.deleted_at = std::move(row.deleted_at);
    // The name comes from the cached user table at export time; the row itself supplies only the
    // sender's id.
    message.sender_username = username_of(lookups.names, message.sender_id);
    message.saved = lookups.saved.contains(message.id);
    if (auto receipts = lookups.receipts.find(message.id); receipts != lookups.receipts.end()) {
      // The list is moved, not copied, and its entry erased, so the table shrinks as the messages
      // grow. A second row with the same message id would find no receipts.
      message.receipts = std::move(receipts->second);
      lookups.receipts.erase(receipts);
    }
    conversation.messages.push_back(std::move(message));
    return {};
  });
}

CoreResult<std::vector<ArchiveVaultEntry>> read_vault(core::db::Connection& db) {
  // The id breaks ties between entries created at the same time, so the same rows always come out
  // in the same order.
  auto statement = db.prepare(
      "SELECT id, content, pinned, created_at, updated_at\n"
      "FROM vault_entry_cache ORDER BY created_at ASC, id ASC");
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<ArchiveVaultEntry> entries;
  // A column that cannot be read fails the whole export; no entry is skipped or half filled.
  auto read = for_each_row(*statement, [&](const Statement& row) -> CoreResult<void> {
    auto id = row.text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto content = row.text(1);
    if (!content) return std::unexpected(std::move(content.error()));
    auto pinned = row.integer(2);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    auto created_at = row.text(3);
    if (!created_at) return std::unexpected(std::move(created_at.error()));
    auto updated_at = row.text(4);
    if (!updated_at) return std::unexpected(std::move(updated_at.error()));
    // Vault content follows the same rules as message content, so plain text and structured
    // content both work here.
    auto converted = export_text_and_attachments(*content);
    // Any non-zero number in the pinned column counts as pinned.
    entries.push_back(ArchiveVaultEntry{.id = std::move(*id),
                                        .text = std::move(converted.text),
                                        .attachments = std::move(converted.attachments),
                                        .pinned = *pinned != 0,
                                        .created_at = std::move(*created_at),
                                        .updated_at = std::move(*updated_at)});
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return entries;
}

// ---- the missing record read back ----

void read_scope_value(const api::ValueReader& value, attachments::AttachmentKeyScope& out) {
  // On failure the output keeps its former value and the reader records the error at the position
  // where the scope value begins, so the message points at the scope and not at the whole record.
  auto scope = attachments::read_attachment_key_scope(value.value());
  if (scope) {
    out = std::move(*scope);
    return;
  }
  const auto& doc = value.value().doc();
  value.reader().fail(scope.error().message, doc.nodes[value.value().node()].begin);
}

api::ordered_json write_scope_value(const attachments::AttachmentKeyScope& scope) {
  return attachments::attachment_key_scope_json(scope);
}

// The one table behind both directions: missing_attachment_json writes by it and
// read_missing_attachment reads by it. The scope needs its own pair of functions because it holds
// one of several key scope types, not a plain value.
constexpr api::WireField<MissingAttachment> kMissingFields[] = {
    api::field<&MissingAttachment::content_hash>("content_hash"),
    api::field<&MissingAttachment::storage_key>("storage_key"),
    api::field<&MissingAttachment::sha256>("sha256"),
    api::field_with<&MissingAttachment::scope, &read_scope_value, &write_scope_value>("scope"),
    api::field<&MissingAttachment::content_type>("content_type"),
    api::field<&MissingAttachment::file>("file")};
constexpr api::WireRecord<MissingAttachment> kMissing{"struct MissingAttachment", kMissingFields,
                                                      api::WireForms::object_or_array};

}  // namespace

// The tag argument selects this overload for MissingAttachment; the record it returns is a
// constant with static lifetime, so the reference stays valid.
const api::WireRecord<MissingAttachment>& wire_record(std::type_identity<MissingAttachment>) { return kMissing; }

// Tells structured content from plain text. Whatever cannot be recognised as structured is kept
// byte for byte as text, so no message is lost because of its form.
TextAndAttachments export_text_and_attachments(std::string_view content) {
  if (content.empty()) return TextAndAttachments{.text = std::string(), .attachments = {}};
  const auto plain = [&] { return TextAndAttachments{.text = std::string(content), .attachments = {}}; };
  // A cheap test that spares ordinary text the JSON parser. It looks at the very first byte only,
  // so content with a space before the brace is also plain text.
  if (content.front() != '{') return plain();
  auto doc = api::parse_json(content);
  // Text that merely starts with a brace, such as "{hi", fails to parse and is exported as typed.
  if (!doc) return plain();
  const auto parts = api::content_parts(doc->root());
  // Valid JSON with neither a text nor an attachments part is also something a user may have
  // typed, so it too stays as it is.
  if (!parts || (!parts->attachments && !parts->text)) return plain();
  TextAndAttachments out;
  // A text part that is empty or not a string leaves the text at its default; the attachments are
  // still read.
  if (parts->text && parts->text->kind() == api::JsonKind::string && !parts->text->as_string().empty())
    out.text = std::string(parts->text->as_string());
  if (parts->attachments && parts->attachments->kind() == api::JsonKind::array) {
    for (std::size_t i = 0; i < parts->attachments->size(); ++i) {
      // An entry that lacks what the export needs is dropped on its own; the others keep their
      // order.
      if (auto entry = export_attachment_entry(parts->attachments->item(i))) out.attachments.push_back(std::move(*entry));
    }
  }
  return out;
}

// A non-empty hash and a storage key are required, though the key may be empty. The remaining
// values are carried over as found, absent ones included.
std::optional<ArchiveAttachment> export_attachment_entry(const api::JsonValue& element) {
  auto read = api::attachment_entry_as_written(element);
  if (!read || !read->hash || read->hash->empty() || !read->key) return std::nullopt;
  ArchiveAttachment entry{.name = std::move(read->name),
                          .content_type = std::move(read->content_type),
                          .size_bytes = read->size,
                          .content_hash = std::move(*read->hash),
                          .storage_key = std::move(*read->key),
                          .sha256 = std::move(read->sha),
                          .key_version = read->key_version,
                          .version = read->scheme_version,
                          .file = {}};
  // Must follow the initialisation above: the hash, name and type have been moved out of "read"
  // and now live in the entry.
  entry.file = export_file_name(entry.content_hash, entry.name, entry.content_type);
  return entry;
}

// Depends on its arguments alone, so the same entry always gets the same name. Hash
// "0123456789abcdef99" with the name "Q1 plan.pdf" gives "0123456789abcdef-Q1_plan.pdf".
std::string export_file_name(std::string_view content_hash, const std::optional<std::string>& name,
                             const std::optional<std::string>& content_type) {
  const std::string prefix(content_hash.substr(0, kHashPrefix));
  std::string tail = sanitised_name(name.value_or(std::string()));
  // Strips leading dots: ".env" becomes "env". For "..." nothing else is found, the position is
  // npos, and the erase empties the whole string.
  tail.erase(0, tail.find_first_not_of('.'));
  // Reached for an absent or empty name and for one made of dots alone. The extension then comes
  // from the content type, or is "bin" when there is none.
  if (tail.empty()) {
    const std::string_view extension = content_type ? core::extension_for_content_type(*content_type) : "bin";
    return prefix + "." + std::string(extension);
  }
  const std::size_t dot = tail.rfind('.');
  // Only the last dot counts: "notes.tar.gz" splits into "notes.tar" and "gz". In
  // "report.backup2024" the part after the dot has 10 characters, over the limit of 8, so it is
  // not treated as an extension.
  if (dot != std::string::npos && dot != 0 && tail.size() - dot - 1 <= kLongestKeptExtension) {
    // The cut applies before the extension is put back, so a name of 100 characters plus ".jpeg"
    // keeps its ".jpeg" after the first 80.
    return prefix + "-" + tail.substr(0, std::min(dot, kNameCut)) + "." + tail.substr(dot + 1);
  }
  return prefix + "-" + tail.substr(0, kNameCut);
}

// Describes an attachment whose file was not copied, including the key scope it belongs to. Gives
// none when the digest is absent or the key version does not fit the place the attachment was
// found in.
std::optional<MissingAttachment> missing_attachment_for(const ArchiveAttachment& attachment,
                                                        const std::optional<std::string>& conversation_id) {
  if (!attachment.sha256) return std::nullopt;
  attachments::AttachmentKeyScope scope;
  // Tested first because it overrides the place: such an attachment gets the content scope in a
  // conversation and in the vault alike, and its key version is not looked at.
  if (attachment.version == 2u) {
    scope = attachments::ContentKeyScope{};
  } else if (conversation_id) {
    // Conversation key versions start at 1. The test has to come before the cast to unsigned,
    // which would turn a negative number into a huge one.
    if (!attachment.key_version || *attachment.key_version < 1) return std::nullopt;
    scope = attachments::ConversationKeyScope{.conversation_id = *conversation_id,
                                              .key_version = static_cast<std::uint64_t>(*attachment.key_version)};
  } else {
    // An absent version also compares unequal to 0, so only an explicit 0 passes for the vault.
    if (attachment.key_version != 0) return std::nullopt;
    scope = attachments::VaultKeyScope{};
  }
  return MissingAttachment{.content_hash = attachment.content_hash,
                           .storage_key = attachment.storage_key,
                           .sha256 = *attachment.sha256,
                           .scope = std::move(scope),
                           .content_type = attachment.content_type,
                           .file = attachment.file};
}

// The caller supplies the export time and keeps the connection for the whole call. The id both
// narrows the queries and is stored in the archive, where the writer derives the scope from it.
CoreResult<ExportArchive> collect_export_archive(core::db::Connection& db, std::string_view user_id,
                                                 const std::optional<std::string>& conversation_id,
                                                 std::string exported_at) {
  const SqlValue scope = scope_parameter(conversation_id);
  auto names = read_user_names(db);
  if (!names) return std::unexpected(std::move(names.error()));
  auto saved = read_saved_ids(db, scope);
  if (!saved) return std::unexpected(std::move(saved.error()));
  auto receipts = read_receipts(db, scope_of(conversation_id));
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  auto conversations = read_conversations(db, scope_of(conversation_id));
  if (!conversations) return std::unexpected(std::move(conversations.error()));
  // The three tables are shared by all conversations, and the receipts table loses entries with
  // each one.
  for (auto& conversation : *conversations) {
    auto read = read_messages(db, conversation, MessageLookups{*names, *saved, *receipts});
    if (!read) return std::unexpected(std::move(read.error()));
  }
  // The conversations are moved in only now that every message has been read. The account's own
  // username comes from the same cached table and may be absent.
  ExportArchive archive{.exported_at = std::move(exported_at),
                        .conversation_id = conversation_id,
                        .account = ArchiveAccount{.user_id = std::string(user_id),
                                                  .username = username_of(*names, std::string(user_id))},
                        .conversations = std::move(*conversations),
                        .vault = {}};
  // Vault entries belong to no conversation, so an export of a single conversation leaves the list
  // empty.
  if (!conversation_id) {
    auto vault = read_vault(db);
    if (!vault) return std::unexpected(std::move(vault.error()));
    archive.vault = std::move(*vault);
  }
  return archive;
}

api::ordered_json missing_attachment_json(const MissingAttachment& missing) { return api::to_wire_json(missing); }

// Returns the JSON error to the caller instead of a partly filled record.
std::expected<MissingAttachment, api::JsonError> read_missing_attachment(const api::JsonValue& value) {
  return api::read_wire<MissingAttachment>(value);
}

}  // namespace venlox::engine::data_export
