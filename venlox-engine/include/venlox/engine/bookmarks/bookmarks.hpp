#pragma once
// Saved messages and message links. A saved mark lives only in this device's account
// database: it is never sent, never synchronised and not carried to a new device, because
// which messages a user keeps is interest data the server must not learn. A mark outlives
// its message (deletion, retention), and the list then reports it as unavailable so the
// interface can say this device no longer has it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::bookmarks {

struct SavedMessage {
  std::string message_id;
  std::string conversation_id;
  std::string saved_at;
  bool available = false;
  // All three none when the message is not available; content also none for a placeholder.
  std::optional<std::string> content;
  std::optional<std::string> sender_id;
  std::optional<std::string> sent_at;
};

struct PermalinkTarget {
  bool found = false;
  std::optional<std::string> conversation_id;
  std::optional<std::string> message_id;
};

inline constexpr std::string_view kNotHeldError = "cannot save a message this device does not hold";

// Every mark, newest first (same second: message id descending), with the message's
// current content read at list time.
core::CoreResult<std::vector<SavedMessage>> list_bookmarks(core::db::Connection& db);
// True when the message is now saved, false when its mark was removed. Removing never
// looks at the message table, so a mark whose message is gone can still be toggled off.
core::CoreResult<bool> toggle_bookmark(core::db::Connection& db, std::string_view message_id);
// Whether a mark was removed.
core::CoreResult<bool> remove_bookmark(core::db::Connection& db, std::string_view message_id);
// Found when this device holds a row of that id in that conversation (tombstones count).
core::CoreResult<PermalinkTarget> resolve_permalink(core::db::Connection& db, std::string_view conversation_id,
                                                    std::string_view message_id);

nlohmann::ordered_json saved_messages_json(const std::vector<SavedMessage>& saved);
nlohmann::ordered_json permalink_target_json(const PermalinkTarget& target);

// The same under the account's database slot, held for the statements only;
// not_signed_in while no account database is open.
core::asio::awaitable<core::CoreResult<std::vector<SavedMessage>>> list_saved_messages(
    std::shared_ptr<core::AppState> state);
core::asio::awaitable<core::CoreResult<bool>> toggle_saved_message(std::shared_ptr<core::AppState> state,
                                                                   std::string message_id);
core::asio::awaitable<core::CoreResult<bool>> unsave_message(std::shared_ptr<core::AppState> state,
                                                             std::string message_id);
core::asio::awaitable<core::CoreResult<PermalinkTarget>> resolve_message_permalink(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string message_id);

}  // namespace venlox::engine::bookmarks
