#pragma once
// The user's preferences: one JSON text per account, owned by the interface, kept in the
// account database and on the delivery service so it follows the user to every device.
// The text is never parsed here; every write replaces it whole.
//
// A save whose server write fails in passing (no connection, a 5xx answer) leaves the local
// text marked unsent. A later read sends that text before it asks the server, so the
// server's older copy never overwrites a change the user made; while the send keeps failing
// the read answers the local text. A refusal (4xx) is final and clears the mark.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::profiles {

// The kv entry that holds "1" while the local text has not reached the server.
inline constexpr std::string_view kPreferencesUnsentKey = "preferences_unsent";

struct LocalPreferences {
  std::string text;
  bool unsent = false;
};

// The table's one row made to hold `text`, with the unsent mark set or cleared. Statement
// failures are ignored: the local copy is a cache of the server's.
void store_local_preferences(core::db::Connection& db, std::string_view text, bool unsent);
// The local row and its mark; none without a row or when it cannot be read.
std::optional<LocalPreferences> read_local_preferences(core::db::Connection& db);

// Stores the text locally (marked unsent until the server takes it), then sends it. A
// refusal or transport failure is the command's error; the local text stays either way.
boost::asio::awaitable<core::CoreResult<void>> save_preferences(std::shared_ptr<core::AppState> state,
                                                                std::string user_id, std::string text);

// The server's text, stored locally; "{}" when the server holds none. An unsent local text
// goes to the server first and is the answer while it cannot be sent. When the server
// cannot be read, the local text (or "{}") after the log line
// "[preferences] remote fetch failed (<error>); falling back to local cache". Never fails.
boost::asio::awaitable<std::string> get_preferences(std::shared_ptr<core::AppState> state, std::string user_id);
// The local copy's text alone, asking nothing of the service; none without an open account
// database or a stored row. The first screen after an unlock is drawn with it while
// get_preferences asks.
boost::asio::awaitable<std::optional<std::string>> saved_preferences(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::profiles
