#pragma once
// One group's directory as the delivery service keeps it: existence and the requesting
// user's standing and role, the group record, channels, categories, members, invite
// links, join requests and, on request, custom emoji and pending invites.
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/group_wire.hpp"

namespace venlox::core {

struct DirectoryGroupRequest {
  std::string group_id;
  std::optional<std::string> user_id;
  bool role_only = false;
  bool want_emoji = false;
  bool want_invites = false;
};
api::ordered_json to_json(const DirectoryGroupRequest& request);

struct GroupMemberWire {
  std::string user_id;
  std::optional<std::string> username;
  std::optional<std::string> preferred_name;
  std::optional<std::string> avatar_url;
  std::string role;
  std::string joined_at;
  bool is_bot = false;
  friend bool operator==(const GroupMemberWire&, const GroupMemberWire&) = default;
};

struct InviteLinkWire {
  std::string id;
  std::string created_at;
  std::optional<std::string> creator_username;
  std::optional<std::string> expires_at;
  std::optional<std::uint64_t> max_uses;
  std::int64_t uses = 0;
  std::optional<std::string> revoked_at;
  bool is_live = false;
  friend bool operator==(const InviteLinkWire&, const InviteLinkWire&) = default;
};

struct JoinRequestWire {
  std::string id;
  std::string group_id;
  std::string requester_id;
  std::optional<std::string> requester_username;
  std::string status;
  std::string created_at;
  friend bool operator==(const JoinRequestWire&, const JoinRequestWire&) = default;
};

struct CustomEmojiWire {
  std::string group_id;
  std::string group_name;
  std::string shortcode;
  std::string content_hash;
  std::string content_type;
  bool animated = false;
  std::int64_t size_bytes = 0;
  std::string created_by;
  friend bool operator==(const CustomEmojiWire&, const CustomEmojiWire&) = default;
};
CustomEmojiWire read_custom_emoji(const api::JsonValue& value, bool& failed);

struct GroupInviteWire {
  std::string id;
  std::string invitee_id;
  std::optional<std::string> invitee_username;
  std::optional<std::string> invitee_preferred_name;
  std::string inviter_id;
  std::optional<std::string> inviter_username;
  std::string created_at;
  friend bool operator==(const GroupInviteWire&, const GroupInviteWire&) = default;
};

struct DirectoryGroupResponse {
  std::string group_id;
  bool exists = false;
  bool authorized = false;
  std::optional<std::string> role;
  std::optional<GroupWire> group;
  std::vector<ChannelWire> channels;
  std::vector<ChannelCategoryWire> categories;
  std::vector<GroupMemberWire> members;
  std::vector<InviteLinkWire> invite_links;
  std::vector<JoinRequestWire> join_requests;
  std::vector<CustomEmojiWire> emoji;
  std::vector<GroupInviteWire> invites;
};
DirectoryGroupResponse read_directory_group_response(const api::JsonValue& value, bool& failed);

// POST /v1/directory/group, class Read.
asio::awaitable<CoreResult<DirectoryGroupResponse>> ds_read_directory_group(std::shared_ptr<AppState> state,
                                                                             DirectoryGroupRequest request);
// The full read (members, channels, ...), with custom emoji when asked.
asio::awaitable<CoreResult<DirectoryGroupResponse>> read_directory_group(std::shared_ptr<AppState> state,
                                                                          std::string group_id, std::string user_id,
                                                                          bool want_emoji);
// The role-only read of the role checks.
asio::awaitable<CoreResult<DirectoryGroupResponse>> fetch_directory_group(std::shared_ptr<AppState> state,
                                                                           std::string group_id, std::string user_id);

}  // namespace venlox::core
