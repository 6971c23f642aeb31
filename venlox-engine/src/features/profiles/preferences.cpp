#include "venlox/engine/profiles/preferences.hpp"

#include "venlox/core/db/schema.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/bootstrap_call.hpp"
#include "venlox/core/ds/profile_calls.hpp"
#include "venlox/core/server/directory.hpp"

namespace venlox::engine::profiles {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kEmptyPreferences = "{}";

// Clears the mark only while the row still holds the text that reached the server: a save
// that overlapped the send keeps its own mark until its own send succeeds.
void mark_sent(core::db::Connection& db, std::string_view sent) {
  auto local = read_local_preferences(db);
  if (local && local->unsent && local->text == sent) (void)core::db::kv_put(db, kPreferencesUnsentKey, "0");
}

asio::awaitable<std::optional<LocalPreferences>> local_copy(core::AppState& state) {
  auto turn = co_await state.db()->mutex.lock();
  if (!state.db()->connection) co_return std::nullopt;
  co_return read_local_preferences(*state.db()->connection);
}

// Sends `text` and clears the mark when the server took it, or refused it for good (a 4xx
// answer will not change on a retry, and keeping the mark would make every read resend it
// instead of reading the server). A passing failure keeps the mark.
asio::awaitable<core::CoreResult<void>> send_preferences(std::shared_ptr<core::AppState> state, std::string user_id,
                                                         std::string text) {
  auto send_call = core::ds_save_preferences(state, core::SavePreferencesRequest{std::move(user_id), text});
  auto sent = co_await std::move(send_call);
  if (!sent && core::is_transient_error(sent.error())) co_return sent;
  auto turn = co_await state->db()->mutex.lock();
  if (state->db()->connection) mark_sent(*state->db()->connection, text);
  co_return sent;
}

}  // namespace

void store_local_preferences(core::db::Connection& db, std::string_view text, bool unsent) {
  (void)db.execute("INSERT INTO preferences (preferences) SELECT ?1 WHERE NOT EXISTS (SELECT 1 FROM preferences)",
                   {text});
  (void)db.execute("UPDATE preferences SET preferences = ?1, updated_at = datetime('now')", {text});
  (void)core::db::kv_put(db, kPreferencesUnsentKey, unsent ? "1" : "0");
}

std::optional<LocalPreferences> read_local_preferences(core::db::Connection& db) {
  auto text = db.query_optional_text("SELECT preferences FROM preferences LIMIT 1");
  if (!text || !*text) return std::nullopt;
  auto mark = core::db::kv_get(db, kPreferencesUnsentKey);
  return LocalPreferences{std::move(**text), mark && *mark && **mark == "1"};
}

asio::awaitable<core::CoreResult<void>> save_preferences(std::shared_ptr<core::AppState> state, std::string user_id,
                                                         std::string text) {
  {
    auto turn = co_await state->db()->mutex.lock();
    if (state->db()->connection) store_local_preferences(*state->db()->connection, text, true);
  }
  auto send_call = send_preferences(state, std::move(user_id), std::move(text));
  co_return co_await std::move(send_call);
}

asio::awaitable<std::optional<std::string>> saved_preferences(std::shared_ptr<core::AppState> state) {
  auto local_call = local_copy(*state);
  auto local = co_await std::move(local_call);
  if (!local) co_return std::nullopt;
  co_return std::move(local->text);
}

asio::awaitable<std::string> get_preferences(std::shared_ptr<core::AppState> state, std::string user_id) {
  auto local_call = local_copy(*state);
  auto local = co_await std::move(local_call);
  if (local && local->unsent) {
    auto send_call = send_preferences(state, user_id, local->text);
    if (auto sent = co_await std::move(send_call); !sent && core::is_transient_error(sent.error())) {
      core::diag_log("[preferences] unsent change still not delivered (" + sent.error().display() +
                     "); answering the local copy");
      co_return local->text;
    }
  }
  auto fetch_call = core::fetch_directory_bootstrap(state, user_id);
  auto fetched = co_await std::move(fetch_call);
  if (!fetched) {
    core::diag_log("[preferences] remote fetch failed (" + fetched.error().display() +
                   "); falling back to local cache");
    auto fallback_call = local_copy(*state);
    auto fallback = co_await std::move(fallback_call);
    co_return fallback ? fallback->text : std::string(kEmptyPreferences);
  }
  if (!fetched->preferences) co_return std::string(kEmptyPreferences);
  {
    auto turn = co_await state->db()->mutex.lock();
    if (state->db()->connection) {
      // A save that failed while this read was on its way keeps its text.
      auto now_local = read_local_preferences(*state->db()->connection);
      if (now_local && now_local->unsent) co_return now_local->text;
      store_local_preferences(*state->db()->connection, *fetched->preferences, false);
    }
  }
  co_return std::move(*fetched->preferences);
}

}  // namespace venlox::engine::profiles
