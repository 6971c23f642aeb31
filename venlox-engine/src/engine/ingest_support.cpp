#include "venlox/engine/ingest_support.hpp"

#include <fmt/core.h>

#include <grovekit/framing.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/owed_receipts.hpp"

namespace venlox::engine::ingest_support {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kOwedCursorsPerRequest = 64;
constexpr std::string_view kWatermarkPath = "/v1/watermarks/advance";

std::string text_member(const nlohmann::json& wire, const char* key) {
  auto it = wire.find(key);
  return it != wire.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<std::string> optional_text_member(const nlohmann::json& wire, const char* key) {
  auto it = wire.find(key);
  if (it == wire.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<std::uint64_t> optional_unsigned_member(const nlohmann::json& wire, const char* key) {
  auto it = wire.find(key);
  if (it == wire.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string owed_cursor_prefix(std::string_view device_id) {
  std::string key = "cursor_owed";
  key.push_back('\x1f');
  key.append(device_id);
  key.push_back('\x1f');
  return key;
}

}  // namespace

ReadEnvelope read_envelope_wire(const nlohmann::json& wire) {
  ReadEnvelope out;
  if (!wire.is_object()) return out;
  auto& e = out.envelope;
  e.id = text_member(wire, "id");
  e.sender_id = text_member(wire, "sender_id");
  e.ciphertext = text_member(wire, "ciphertext");
  e.sent_at = text_member(wire, "sent_at");
  e.kind = text_member(wire, "kind");
  e.reply_to_id = optional_text_member(wire, "reply_to_id");
  e.target_message_id = optional_text_member(wire, "target_message_id");
  e.seq = static_cast<std::int64_t>(optional_unsigned_member(wire, "seq").value_or(0));
  out.arrival = optional_unsigned_member(wire, "arrival");
  return out;
}

std::string envelope_conversation(const nlohmann::json& wire) {
  return wire.is_object() ? text_member(wire, "conversation_id") : std::string();
}

std::optional<stores::MlsPosition> message_position(crypto::ByteView message) {
  auto decoded = grovekit::decode_exact_with(message, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
  if (!decoded) return std::nullopt;
  const grovekit::Bytes* group = nullptr;
  std::uint64_t epoch = 0;
  if (const auto* priv = std::get_if<grovekit::PrivateMessage>(&decoded->body)) {
    group = &priv->group_id;
    epoch = priv->epoch;
  } else if (const auto* pub = std::get_if<grovekit::PublicMessage>(&decoded->body)) {
    group = &pub->content.group_id;
    epoch = pub->content.epoch;
  } else {
    return std::nullopt;
  }
  return stores::MlsPosition{mls::parse_mls_group_id(std::string(group->begin(), group->end())).generation, epoch};
}

void record_conversation_group(core::AppState& state, const std::string& conversation_id,
                               const core::CatchUpResponse& answer) {
  auto& ds = state.ds();
  std::lock_guard lock(ds.conversation_group_ids_mutex);
  if (answer.authorized)
    ds.conversation_group_ids[conversation_id] = answer.mls_group_id;
  else
    ds.conversation_group_ids.erase(conversation_id);
}

std::string owed_cursor_key(std::string_view device_id, std::string_view conversation_id) {
  return owed_cursor_prefix(device_id) + std::string(conversation_id);
}

void owe_cursors(core::db::Connection& db, std::string_view device_id, std::string_view pass_conversation,
                 const std::vector<OwedCursor>& cursors) {
  for (const auto& cursor : cursors) {
    const std::string key = owed_cursor_key(device_id, cursor.conversation_id);
    const std::string value = nlohmann::json{{"seq", cursor.seq}, {"at", cursor.at}}.dump();
    auto written = db.execute(
        "INSERT INTO kv (key, value) VALUES (?1, ?2)\n"
        "             ON CONFLICT(key) DO UPDATE SET value = excluded.value\n"
        "             WHERE json_extract(excluded.value, '$.seq') > json_extract(kv.value, '$.seq')",
        {std::string_view(key), std::string_view(value)});
    if (!written) {
      core::diag_logf("[watermark] catch_up_group: cursors for {} not owed (refetched, then owed): {}",
                      pass_conversation, written.error().display());
      return;
    }
  }
}

asio::awaitable<std::vector<core::CursorAdvance>> owed_cursor_advances(std::shared_ptr<core::AppState> state) {
  std::vector<core::CursorAdvance> out;
  auto device_call = state->ds().device_id.get();
  auto device_id = co_await std::move(device_call);
  if (!device_id) co_return out;
  auto guard = co_await state->db()->mutex.lock();
  if (!state->db()->connection) co_return out;
  auto& db = *state->db()->connection;
  const std::string prefix = owed_cursor_prefix(*device_id);
  auto fail = [&](const core::CoreError& e) {
    core::diag_logf("[watermark] owed cursors unreadable, carried next time: {}", e.display());
    out.clear();
  };
  auto stmt = db.prepare(
      "SELECT substr(key, length(?1) + 1), json_extract(value, '$.seq'), json_extract(value, '$.at')\n"
      "         FROM kv WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key LIMIT ?2",
      {std::string_view(prefix), kOwedCursorsPerRequest});
  if (!stmt) {
    fail(stmt.error());
    co_return out;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      fail(row.error());
      co_return out;
    }
    if (!*row) break;
    auto conversation = stmt->text(0);
    auto seq = stmt->integer(1);
    auto at = stmt->text(2);
    if (!conversation || !seq || !at) {
      fail(!conversation ? conversation.error() : !seq ? seq.error() : at.error());
      co_return out;
    }
    out.push_back(core::CursorAdvance{*conversation, *device_id, *seq, *at});
  }
  co_return out;
}

asio::awaitable<void> clear_acknowledged(std::shared_ptr<core::AppState> state, std::optional<std::uint32_t> advanced,
                                         std::vector<core::CursorAdvance> sent) {
  if (!advanced || *advanced == 0 || sent.empty()) co_return;
  auto guard = co_await state->db()->mutex.lock();
  if (!state->db()->connection) co_return;
  auto& db = *state->db()->connection;
  const std::size_t count = std::min<std::size_t>(*advanced, sent.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string key = owed_cursor_key(sent[i].device_id, sent[i].conversation_id);
    auto cleared = db.execute("DELETE FROM kv WHERE key = ?1 AND json_extract(value, '$.seq') <= ?2",
                              {std::string_view(key), sent[i].last_seq});
    if (!cleared) {
      core::diag_logf("[watermark] acknowledged cursor for {} not cleared: {}", sent[i].conversation_id,
                      cleared.error().display());
      co_return;
    }
  }
}

asio::awaitable<std::optional<core::CursorAdvance>> advance_watermark(std::shared_ptr<core::AppState> state,
                                                                      std::string user_id, core::CursorAdvance entry) {
  api::ordered_json body;
  body["conversation_id"] = entry.conversation_id;
  body["user_id"] = user_id;
  body["device_id"] = entry.device_id;
  body["last_seq"] = entry.last_seq;
  body["last_fetched_at"] = entry.last_fetched_at;
  auto bytes = core::write_request_body(body, "ds_post");
  if (!bytes) {
    core::diag_logf("[watermark] DS advance failed for {} (still owed): {}", entry.conversation_id,
                    bytes.error().display());
    co_return std::nullopt;
  }
  auto post_call = core::ds_post(std::move(*bytes), state, std::string(kWatermarkPath), core::RequestClass::Write);
  auto posted = co_await std::move(post_call);
  if (posted) {
    auto check_call = core::ds_response_check_status(std::move(*posted), std::string(kWatermarkPath), "ds_post");
    auto checked = co_await std::move(check_call);
    if (checked) co_return entry;
    posted = std::unexpected(std::move(checked.error()));
  }
  core::diag_logf("[watermark] DS advance failed for {} (still owed): {}", entry.conversation_id,
                  posted.error().display());
  co_return std::nullopt;
}

asio::awaitable<void> run_deferred_posts(std::shared_ptr<core::AppState> state, DeferredPosts posts) {
  // Watermarks first, one after the other: each is one small request, and the delivery
  // service takes them in any order.
  if (posts.no_advanced) {
    auto read_call = owed_cursor_advances(state);
    auto cursors = co_await std::move(read_call);
    std::vector<core::CursorAdvance> accepted;
    for (const auto& cursor : cursors) {
      auto post_call = advance_watermark(state, posts.user_id, cursor);
      if (auto done = co_await std::move(post_call)) accepted.push_back(std::move(*done));
    }
    const auto count = static_cast<std::uint32_t>(accepted.size());
    auto clear_call = clear_acknowledged(state, count, std::move(accepted));
    co_await std::move(clear_call);
  }
  for (const auto& item : posts.receipts) {
    auto flush_call = mls::flush_owed_receipts(state, item.conversation_id);
    auto flushed = co_await std::move(flush_call);
    if (!flushed)
      core::diag_logf("[receipts] receipts for {} not sent yet: {}", item.conversation_id, flushed.error().display());
  }
}

asio::awaitable<void> start_deferred_posts(std::shared_ptr<core::AppState> state, DeferredPosts posts,
                                           CatchUpMarker /*marker*/) {
  auto run_call = run_deferred_posts(std::move(state), std::move(posts));
  co_await std::move(run_call);
}

}  // namespace venlox::engine::ingest_support
