/*
 * Supplies a user's list of groups and direct conversations, from the service when it answers and
 * from a saved copy when it cannot be reached. directory_bootstrap_or_saved runs the fetch, stores
 * a good answer in the local database and, on failure, asks is_transient_error whether the copy
 * may stand in. It also keeps the ds_offline flag in step with the outcome. One database key holds
 * one listing, so the user id stored inside it decides whether it may be used.
 */
#include "venlox/core/server/directory.hpp"

#include "venlox/core/db/schema.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/profile_calls.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

namespace {

namespace asio = boost::asio;
using api::WireField;
using api::WireForms;
using api::field;

// The saved copy may also be written as the array of its three values in order.
constexpr WireField<DirectoryLists> kListsFields[] = {field<&DirectoryLists::user_id>("user_id"),
                                                      field<&DirectoryLists::groups>("groups"),
                                                      field<&DirectoryLists::dms>("dms")};
constexpr api::WireRecord<DirectoryLists> kLists{"struct DirectoryLists", kListsFields, WireForms::object_or_array};

// A last resort for errors known only by their wording. The match is case-sensitive, and the space
// before each status code keeps " 502" from matching inside "1502".
bool contains_transient_text(const std::string& text) {
  for (std::string_view fragment :
       {"error sending request", "timed out", "connection refused", " 502", " 503", " 504"}) {
    if (text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Saving is best effort: failures are logged and not returned, since the caller already has the
// listing.
asio::awaitable<void> save_directory(AppState& state, const DirectoryLists& lists) {
  // Encoded before the database lock is taken, so the lock is held just for the write.
  auto text = encode_directory_lists(lists);
  if (!text) {
    diag_logf("[offline] could not encode the directory listing: {}", text.error().text());
    co_return;
  }
  auto guard = co_await state.db()->mutex.lock();
  // The connection can be absent even with the lock held, so it is tested under the lock before
  // use.
  if (!state.db()->connection) co_return;
  if (auto stored = db::kv_put(*state.db()->connection, kSavedDirectoryKey, *text); !stored) {
    diag_logf("[offline] could not save the directory listing: {}", stored.error().display());
  }
}

}  // namespace

asio::awaitable<std::optional<DirectoryLists>> saved_directory_lists(AppState& state, std::string user_id) {
  auto guard = co_await state.db()->mutex.lock();
  if (!state.db()->connection) co_return std::nullopt;
  auto text = db::kv_get(*state.db()->connection, kSavedDirectoryKey);
  // Two cases end here: the read failed, or it worked but nothing is stored under the key.
  if (!text || !*text) co_return std::nullopt;
  co_return decode_saved_directory_lists(**text, user_id);
}

const api::WireRecord<DirectoryLists>& wire_record(std::type_identity<DirectoryLists>) { return kLists; }

std::string save_preferences_request(std::string_view user_id, std::string_view preferences) {
  const SavePreferencesRequest request{.user_id = std::string(user_id), .preferences = std::string(preferences)};
  return api::to_wire_text(request).value_or("{}");
}

std::expected<std::string, api::JsonError> encode_directory_lists(const DirectoryLists& lists) {
  return api::to_json_text(api::to_wire_json(lists));
}

// A listing saved for another user is treated as if there were none, which keeps it from showing
// after a change of account.
std::optional<DirectoryLists> decode_saved_directory_lists(std::string_view text, std::string_view user_id) {
  auto lists = api::read_wire_text<DirectoryLists>(text);
  if (!lists || lists->user_id != user_id) return std::nullopt;
  return std::move(*lists);
}

std::vector<GroupWire> directory_group_records(const std::vector<GroupWithChannelsWire>& groups) {
  std::vector<GroupWire> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(g.group);
  return out;
}

// Flattens the groups into one entry per channel, each with its group's id and name. A group
// without channels adds nothing.
std::vector<ConversationCacheEntry> directory_channel_entries(const std::vector<GroupWithChannelsWire>& groups) {
  std::vector<ConversationCacheEntry> out;
  for (const auto& g : groups) {
    for (const auto& c : g.channels) out.push_back(ConversationCacheEntry{c.id, "channel", c.name, g.group.id, g.group.name});
  }
  return out;
}

// Tells whether trying again later may help. Kinds other than Network and Other count as
// permanent.
bool is_transient_error(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Network: return true;
    case CoreError::Kind::Other:
      // An answer from the service settles the matter by its own is_transient(), so the wording of
      // a refusal is not searched.
      if (const auto* refused = error.downcast<DsRefused>()) return refused->is_transient();
      // A request that never got an answer from the transport is transient, whatever the
      // HTTP client's own wording of the failure.
      if (is_unanswered_request(error)) return true;
      return error.boxed_error() && contains_transient_text(error.boxed_error()->display());
    default: return false;
  }
}

// Looks for a SendError anywhere in the chain of causes, so wrapping the transport error in
// another does not hide it.
bool is_unanswered_request(const CoreError& error) {
  if (error.kind() == CoreError::Kind::Network) return true;
  for (auto cause = error.boxed_error(); cause; cause = cause->cause())
    if (dynamic_cast<const SendError*>(cause.get())) return true;
  return false;
}

asio::awaitable<CoreResult<DirectoryLists>> directory_bootstrap_or_saved(AppState& state, std::string user_id,
                                                                        DirectoryFetch fetch) {
  auto pending = fetch(state, user_id);
  auto answer = co_await std::move(pending);
  if (!answer) {
    const bool transient = is_transient_error(answer.error());
    // A permanent error is returned at once; neither the saved copy nor the offline flag is
    // touched.
    if (!transient) co_return std::unexpected(answer.error());
    // Set before the copy is looked up, so the flag is right even when no copy exists.
    state.ds_offline().exchange(true);
    auto saved = co_await saved_directory_lists(state, user_id);
    // Returns the fetch's own error, since a missing copy would not explain what went wrong.
    if (!saved) co_return std::unexpected(answer.error());
    diag_log("[offline] DS unreachable; listing conversations from the saved copy");
    co_return std::move(*saved);
  }
  state.ds_offline().exchange(false);
  // user_id is moved only here, after its last other use; stored with the lists, it is what a
  // later read is checked against.
  DirectoryLists lists{std::move(user_id), std::move(answer->groups), std::move(answer->dms)};
  co_await save_directory(state, lists);
  co_return lists;
}

}  // namespace venlox::core
