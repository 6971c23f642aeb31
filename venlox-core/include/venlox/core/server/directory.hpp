#pragma once
// The user's conversation directory as the delivery service sends it (groups with their
// channels and categories, DM channels, DM requests, invites, blocks, preferences), the
// copy of its groups and DMs saved in the account database so the lists still show while
// the service is out of reach, and the rule that tells a passing failure from a lasting one.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core {

class AppState;

struct GroupWire {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string owner_id;
  std::string created_at;
  friend bool operator==(const GroupWire&, const GroupWire&) = default;
};

struct ChannelWire {
  std::string id;
  std::string group_id;
  std::string name;
  std::optional<std::string> description;
  std::string channel_type;
  std::optional<std::string> category_id;
  friend bool operator==(const ChannelWire&, const ChannelWire&) = default;
};

struct ChannelCategoryWire {
  std::string id;
  std::string group_id;
  std::string name;
  friend bool operator==(const ChannelCategoryWire&, const ChannelCategoryWire&) = default;
};

struct GroupWithChannelsWire {
  GroupWire group;  // inline in the same JSON object
  std::vector<ChannelWire> channels;
  std::string role;
  std::vector<ChannelCategoryWire> categories;  // absent reads as empty
  friend bool operator==(const GroupWithChannelsWire&, const GroupWithChannelsWire&) = default;
};

struct DmMemberWire {
  std::string user_id;
  std::optional<std::string> username;
  std::optional<std::string> preferred_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> added_by;
  std::optional<std::string> added_at;
  std::optional<std::string> accepted_at;
  friend bool operator==(const DmMemberWire&, const DmMemberWire&) = default;
};

struct DmChannelWire {
  std::string id;
  std::string created_by;
  std::string created_at;
  std::vector<DmMemberWire> members;
  friend bool operator==(const DmChannelWire&, const DmChannelWire&) = default;
};

struct PendingInviteWire {
  std::string id;
  std::string group_id;
  std::string group_name;
  std::string inviter_id;
  std::optional<std::string> inviter_username;
  std::string created_at;
  friend bool operator==(const PendingInviteWire&, const PendingInviteWire&) = default;
};

struct BlockedUserWire {
  std::string user_id;
  std::optional<std::string> username;
  std::string blocked_at;
  friend bool operator==(const BlockedUserWire&, const BlockedUserWire&) = default;
};

struct DirectoryBootstrapResponse {
  std::vector<GroupWithChannelsWire> groups;
  std::vector<DmChannelWire> dms;
  std::vector<DmChannelWire> dm_requests;
  std::vector<PendingInviteWire> pending_invites;
  std::vector<BlockedUserWire> blocks;
  std::optional<std::string> preferences;
};

// The declarations these records are read and written by.
const api::WireRecord<GroupWire>& wire_record(std::type_identity<GroupWire>);
const api::WireRecord<ChannelWire>& wire_record(std::type_identity<ChannelWire>);
const api::WireRecord<ChannelCategoryWire>& wire_record(std::type_identity<ChannelCategoryWire>);
const api::WireRecord<GroupWithChannelsWire>& wire_record(std::type_identity<GroupWithChannelsWire>);
const api::WireRecord<DmMemberWire>& wire_record(std::type_identity<DmMemberWire>);
const api::WireRecord<DmChannelWire>& wire_record(std::type_identity<DmChannelWire>);
const api::WireRecord<PendingInviteWire>& wire_record(std::type_identity<PendingInviteWire>);
const api::WireRecord<BlockedUserWire>& wire_record(std::type_identity<BlockedUserWire>);
const api::WireRecord<DirectoryBootstrapResponse>& wire_record(std::type_identity<DirectoryBootstrapResponse>);

// The answer of POST /v1/directory/bootstrap, or the JSON reader's error.
std::expected<DirectoryBootstrapResponse, api::JsonError> read_directory_bootstrap_response(std::string_view text);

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
