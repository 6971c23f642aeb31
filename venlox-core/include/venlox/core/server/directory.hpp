#pragma once
// The user's conversation directory as the delivery service sends it (its records are in
// ds/directory_records.hpp), the copy of its groups and DMs saved in the account database so
// the lists still show while the service is out of reach, and the rule that tells a passing
// failure from a lasting one.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/directory_records.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core {

class AppState;

// {"user_id":..,"preferences":"<the document as one string>"}
std::string save_preferences_request(std::string_view user_id, std::string_view preferences);

// The saved directory, and what the directory read hands on.
struct DirectoryLists {
  std::string user_id;
  std::vector<GroupWithChannelsWire> groups;
  std::vector<DmChannelWire> dms;
  friend bool operator==(const DirectoryLists&, const DirectoryLists&) = default;
};
const api::WireRecord<DirectoryLists>& wire_record(std::type_identity<DirectoryLists>);
inline constexpr std::string_view kSavedDirectoryKey = "offline_directory_v1";

std::expected<std::string, api::JsonError> encode_directory_lists(const DirectoryLists& lists);
// The saved record when the text reads whole and names exactly `user_id`; else nothing.
std::optional<DirectoryLists> decode_saved_directory_lists(std::string_view text, std::string_view user_id);

std::vector<GroupWire> directory_group_records(const std::vector<GroupWithChannelsWire>& groups);

struct ConversationCacheEntry {
  std::string id;
  std::string kind;  // "channel" or "dm"
  std::string name;
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
  friend bool operator==(const ConversationCacheEntry&, const ConversationCacheEntry&) = default;
};
std::vector<ConversationCacheEntry> directory_channel_entries(const std::vector<GroupWithChannelsWire>& groups);

// The saved copy for `user_id`, read under the database slot's lock and asking nothing of
// the service; nothing when no account database is open or the row is missing, unreadable
// or someone else's. The first screen after an unlock is drawn from it.
boost::asio::awaitable<std::optional<DirectoryLists>> saved_directory_lists(AppState& state, std::string user_id);

// Network failures, 5xx answers and a few tell-tale texts pass by themselves.
bool is_transient_error(const CoreError& error);
// A request that got no answer at all from the server (the transport failed), unlike a
// refusal or a 5xx answer, which the server gave.
bool is_unanswered_request(const CoreError& error);

// How the directory is fetched (the delivery-service client's bootstrap call).
using DirectoryFetch =
    std::function<boost::asio::awaitable<CoreResult<DirectoryBootstrapResponse>>(AppState&, std::string)>;

// The directory read behind the conversation listings: a fresh answer is saved in the
// account database; a transient failure is answered from the saved copy. Keeps the
// state's ds_offline flag.
boost::asio::awaitable<CoreResult<DirectoryLists>> directory_bootstrap_or_saved(AppState& state, std::string user_id,
                                                                                DirectoryFetch fetch);

}  // namespace venlox::core
