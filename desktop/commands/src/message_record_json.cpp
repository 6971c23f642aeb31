/*
 * Turns message records, pages, thread summaries and receipts into the JSON the window receives.
 * The list builders call the single-record builder or fill one object per entry, and keep the
 * order of their input. Absent values are treated in two ways: some keys are written as null,
 * others are left out, and a reader of the JSON has to allow for both.
 */
#include "venlox/commands/message_record_json.hpp"

#include "venlox/engine/reading/message_origin.hpp"

namespace venlox::commands {

namespace {

// Keeps the key in the object when there is no value, so the reader sees null and not a missing
// key. An empty string is still a value and is written as "".
api::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? api::ordered_json(*value) : api::ordered_json(nullptr);
}

}  // namespace

api::ordered_json message_record_json(const core::db::MessageRecord& m) {
  api::ordered_json out = api::ordered_json::object();
  out["id"] = m.id;
  out["conversation_id"] = m.conversation_id;
  out["sender_id"] = m.sender_id;
  out["sender_username"] = text_or_null(m.sender_username);
  // Left out when absent, unlike sender_username above, which becomes null.
  if (m.sender_display_name) out["sender_display_name"] = *m.sender_display_name;
  out["ciphertext"] = m.ciphertext;
  out["content"] = text_or_null(m.content);
  out["reply_to_id"] = text_or_null(m.reply_to_id);
  out["thread_id"] = text_or_null(m.thread_id);
  out["sent_at"] = m.sent_at;
  // Written only when true, so a missing key means false. `undecryptable` below is written either
  // way.
  if (m.sent_at_from_service) out["sent_at_from_service"] = true;
  out["edited_at"] = text_or_null(m.edited_at);
  out["deleted_at"] = text_or_null(m.deleted_at);
  out["undecryptable"] = m.undecryptable;
  if (m.send_state) out["send_state"] = *m.send_state;
  if (m.edit_state) out["edit_state"] = *m.edit_state;
  // A stored preview whose texts cannot be written is shown as none.
  api::ordered_json preview(nullptr);
  if (m.link_preview) {
    // The last argument turns parse exceptions off, so malformed text does not throw out of this
    // function.
    if (auto json = core::db::link_preview_to_json(*m.link_preview)) preview = api::ordered_json::parse(*json, nullptr, false);
  }
  out["link_preview"] = std::move(preview);
  if (m.origin_json) {
    // An origin that cannot be decoded is dropped without an error, and the rest of the message is
    // still shown.
    if (auto origin = engine::reading::decode_message_origin(*m.origin_json)) out["origin"] = std::move(*origin);
  }
  return out;
}

api::ordered_json message_records_json(const std::vector<core::db::MessageRecord>& records) {
  // Starting from an array makes an empty list come out as [] and not null.
  api::ordered_json out = api::ordered_json::array();
  for (const auto& record : records) out.push_back(message_record_json(record));
  return out;
}

api::ordered_json message_page_json(const engine::reading::MessagePage& page) {
  api::ordered_json out = api::ordered_json::object();
  out["messages"] = message_records_json(page.messages);
  // A null cursor tells the caller that this page names no next one.
  out["next_cursor"] = page.next_cursor ? core::to_json(*page.next_cursor) : api::ordered_json(nullptr);
  return out;
}

api::ordered_json thread_summaries_json(const std::vector<engine::reading::ThreadSummary>& summaries) {
  api::ordered_json out = api::ordered_json::array();
  for (const auto& s : summaries) {
    api::ordered_json entry = api::ordered_json::object();
    entry["thread_id"] = s.thread_id;
    entry["reply_count"] = s.reply_count;
    entry["last_reply_at"] = text_or_null(s.last_reply_at);
    out.push_back(std::move(entry));
  }
  return out;
}

api::ordered_json receipts_json(const std::vector<engine::reading::MessageReceipts>& receipts) {
  api::ordered_json out = api::ordered_json::array();
  for (const auto& r : receipts) {
    api::ordered_json entry = api::ordered_json::object();
    entry["message_id"] = r.message_id;
    entry["delivered_by"] = r.delivered_by;
    entry["read_by"] = r.read_by;
    // Created as an object up front so that a message nobody has read gives {} and not null. The
    // keys are reader ids and the values are the times that belong to them.
    api::ordered_json read_at = api::ordered_json::object();
    for (const auto& [reader, at] : r.read_at) read_at[reader] = at;
    entry["read_at"] = std::move(read_at);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace venlox::commands
