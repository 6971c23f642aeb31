// The archive's text, written record by record as it is produced: an archive of many
// messages never exists whole as text, only its records do.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "venlox/engine/export/archive.hpp"
#include "venlox/text/quoting.hpp"

namespace venlox::engine::data_export {

namespace {

// Pretty JSON in the layout the rest of the program writes: each member or item on a line
// of its own, indented two spaces a level, "key": value, an empty container as [] or {}.
class PrettyWriter {
 public:
  explicit PrettyWriter(const std::function<void(std::string_view)>& put) : put_(put) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The order matters: next_member places the comma and line break before the key, and the flag is
  // set last so that the value stays on the key's line.
  void key(std::string_view name) {
    next_member();
    text::write_json_string(name, put_);
    put_(": ");
    after_key_ = true;
  }
  void string(std::string_view value) {
    next_member();
    text::write_json_string(value, put_);
  }
  // An absent value is written as null, not left out, so the key before it always has a value.
  void optional_string(const std::optional<std::string>& value) {
    if (value) {
      string(*value);
    } else {
      literal("null");
    }
  }
  void integer(std::int64_t value) { literal(fmt::format("{}", value)); }
  void unsigned_integer(std::uint64_t value) { literal(fmt::format("{}", value)); }
  template <class T>
  void optional_number(const std::optional<T>& value) {
    if (value) {
      literal(fmt::format("{}", *value));
    } else {
      literal("null");
    }
  }
  void boolean(bool value) { literal(value ? "true" : "false"); }

  void field(std::string_view name, const std::string& value) {
    key(name);
    string(value);
  }
  // Without this overload a literal such as "account" could convert to std::string or to
  // std::optional<std::string>, and the call would be ambiguous.
  void field(std::string_view name, const char* value) {
    key(name);
    string(value);
  }
  void field(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    optional_string(value);
  }

  // Ends the text with a line break; call it once, after the outermost container is closed.
  void finish() { put_("\n"); }

 private:
  void literal(std::string_view text) {
    next_member();
    put_(text);
  }
  // Before a value or key: the comma after the previous one and the new line, except for a
  // value that follows its key.
  void next_member() {
    // The flag is used up by the first value after a key. An opening bracket counts as that value,
    // which gives "receipts": [ on one line.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The outermost value has no container around it, so it gets no comma, line break or indent.
    if (open_.empty()) return;
    // The count is still 0 for the first member, so it gets no comma; the second finds 1 and gets
    // one.
    if (open_.back() > 0) put_(",");
    ++open_.back();
    put_("\n");
    indent(open_.size());
  }
  void open(char bracket) {
    // Runs before the push, so the new container is counted as a member of its parent; its own
    // count then starts at 0.
    next_member();
    put_(std::string_view(&bracket, 1));
    open_.push_back(0);
  }
  void close(char bracket) {
    // The count must be read before it is popped, and the pop must precede the indent, so that the
    // bracket lines up with the line that opened it. An empty container closes directly, as [].
    // Every close needs a matching open: back() on an empty vector is undefined.
    const bool had_members = open_.back() > 0;
    open_.pop_back();
    if (had_members) {
      put_("\n");
      indent(open_.size());
    }
    put_(std::string_view(&bracket, 1));
  }
  void indent(std::size_t levels) {
    static constexpr std::string_view kSpaces = "                                ";
    std::size_t left = levels * 2;
    // Deep levels need more spaces than the constant holds, so they go out in several pieces.
    while (left > 0) {
      const std::size_t now = std::min(left, kSpaces.size());
      put_(kSpaces.substr(0, now));
      left -= now;
    }
  }

  // A reference, not a copy: the function given to the constructor must outlive the writer.
  const std::function<void(std::string_view)>& put_;
  std::vector<std::size_t> open_;  // members written so far in each open container
  bool after_key_ = false;
};

// The order of the calls is the order of the keys in the file. Every entry has all the keys, with
// null for what is unknown.
void write_attachment(PrettyWriter& w, const ArchiveAttachment& a) {
  w.begin_object();
  w.field("name", a.name);
  w.field("content_type", a.content_type);
  w.key("size_bytes");
  w.optional_number(a.size_bytes);
  w.field("content_hash", a.content_hash);
  w.field("storage_key", a.storage_key);
  w.field("sha256", a.sha256);
  w.key("key_version");
  w.optional_number(a.key_version);
  w.key("version");
  w.optional_number(a.version);
  w.field("file", a.file);
  w.end_object();
}

// Writes its own key, so it may only be called while an object is open.
void write_attachments(PrettyWriter& w, const std::vector<ArchiveAttachment>& attachments) {
  w.key("attachments");
  w.begin_array();
  for (const auto& attachment : attachments) write_attachment(w, attachment);
  w.end_array();
}

// A deleted message has the same keys as any other; its attachments come out as an empty array.
void write_message(PrettyWriter& w, const ArchiveMessage& m) {
  w.begin_object();
  w.field("id", m.id);
  w.field("sender_id", m.sender_id);
  w.field("sender_username", m.sender_username);
  w.field("text", m.text);
  write_attachments(w, m.attachments);
  w.field("reply_to_id", m.reply_to_id);
  w.field("thread_id", m.thread_id);
  w.field("sent_at", m.sent_at);
  w.field("received_at", m.received_at);
  w.field("edited_at", m.edited_at);
  w.field("deleted_at", m.deleted_at);
  w.key("saved");
  w.boolean(m.saved);
  w.key("receipts");
  w.begin_array();
  for (const auto& receipt : m.receipts) {
    w.begin_object();
    w.field("reader_id", receipt.reader_id);
    w.field("kind", receipt.kind);
    w.field("at", receipt.at);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Messages go straight to the output one after another, so no conversation is built up as text.
void write_conversation(PrettyWriter& w, const ArchiveConversation& c) {
  w.begin_object();
  w.field("id", c.id);
  w.field("kind", c.kind);
  w.field("name", c.name);
  w.field("group_id", c.group_id);
  w.field("group_name", c.group_name);
  w.field("peer_user_id", c.peer_user_id);
  w.key("messages");
  w.begin_array();
  for (const auto& message : c.messages) write_message(w, message);
  w.end_array();
  w.end_object();
}

void write_vault_entry(PrettyWriter& w, const ArchiveVaultEntry& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("text", v.text);
  write_attachments(w, v.attachments);
  w.key("pinned");
  w.boolean(v.pinned);
  w.field("created_at", v.created_at);
  w.field("updated_at", v.updated_at);
  w.end_object();
}

}  // namespace

// Sees nothing of what becomes of the text: a caller whose output can fail must remember the
// failure itself and check it after this returns.
void write_archive_json(const std::function<void(std::string_view)>& put, const ExportArchive& archive) {
  PrettyWriter w(put);
  w.begin_object();
  w.field("format", "venlox-archive");
  w.key("version");
  w.integer(1);
  w.field("exported_at", archive.exported_at);
  w.key("scope");
  w.begin_object();
  // The conversation id appears only in the narrowed form; an account scope holds its kind alone.
  if (archive.conversation_id) {
    w.field("kind", "conversation");
    w.field("conversation_id", *archive.conversation_id);
  } else {
    w.field("kind", "account");
  }
  w.end_object();
  w.key("account");
  w.begin_object();
  w.field("user_id", archive.account.user_id);
  w.field("username", archive.account.username);
  w.end_object();
  w.key("conversations");
  w.begin_array();
  for (const auto& conversation : archive.conversations) write_conversation(w, conversation);
  w.end_array();
  // Written in both scopes, so an export of one conversation has an empty vault array instead of
  // no key.
  w.key("vault");
  w.begin_array();
  for (const auto& entry : archive.vault) write_vault_entry(w, entry);
  w.end_array();
  w.end_object();
  w.finish();
}

}  // namespace venlox::engine::data_export
