#include "venlox/core/ds/directory_group.hpp"

namespace venlox::core {

namespace {
constexpr std::string_view kPath = "/v1/directory/group";

GroupMemberWire read_member(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"user_id", "username", "preferred_name", "avatar_url", "role", "joined_at", "is_bot"}, failed);
  GroupMemberWire out;
  out.user_id = r.text("user_id");
  out.username = r.optional_text("username");
  out.preferred_name = r.optional_text("preferred_name");
  out.avatar_url = r.optional_text("avatar_url");
  out.role = r.text("role");
  out.joined_at = r.text("joined_at");
  out.is_bot = r.boolean_or_false("is_bot");
  return out;
}

InviteLinkWire read_invite_link(const api::JsonValue& value, bool& failed) {
  WireRecord r(value,
               {"id", "created_at", "creator_username", "expires_at", "max_uses", "uses", "revoked_at", "is_live"},
               failed);
  InviteLinkWire out;
  out.id = r.text("id");
  out.created_at = r.text("created_at");
  out.creator_username = r.optional_text("creator_username");
  out.expires_at = r.optional_text("expires_at");
  out.max_uses = r.optional_u64("max_uses");
  out.uses = r.i64("uses");
  out.revoked_at = r.optional_text("revoked_at");
  out.is_live = r.boolean("is_live");
  return out;
}

JoinRequestWire read_join_request(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"id", "group_id", "requester_id", "requester_username", "status", "created_at"}, failed);
  JoinRequestWire out;
  out.id = r.text("id");
  out.group_id = r.text("group_id");
  out.requester_id = r.text("requester_id");
  out.requester_username = r.optional_text("requester_username");
  out.status = r.text("status");
  out.created_at = r.text("created_at");
  return out;
}

GroupInviteWire read_group_invite(const api::JsonValue& value, bool& failed) {
  WireRecord r(value,
               {"id", "invitee_id", "invitee_username", "invitee_preferred_name", "inviter_id", "inviter_username",
                "created_at"},
               failed);
  GroupInviteWire out;
  out.id = r.text("id");
  out.invitee_id = r.text("invitee_id");
  out.invitee_username = r.optional_text("invitee_username");
  out.invitee_preferred_name = r.optional_text("invitee_preferred_name");
  out.inviter_id = r.text("inviter_id");
  out.inviter_username = r.optional_text("inviter_username");
  out.created_at = r.text("created_at");
  return out;
}
}  // namespace

api::ordered_json to_json(const DirectoryGroupRequest& request) {
  api::ordered_json out;
  out["group_id"] = request.group_id;
  out["user_id"] = text_or_null(request.user_id);
  out["role_only"] = request.role_only;
  out["want_emoji"] = request.want_emoji;
  out["want_invites"] = request.want_invites;
  return out;
}

CustomEmojiWire read_custom_emoji(const api::JsonValue& value, bool& failed) {
  WireRecord r(value,
               {"group_id", "group_name", "shortcode", "content_hash", "content_type", "animated", "size_bytes",
                "created_by"},
               failed);
  CustomEmojiWire out;
  out.group_id = r.text("group_id");
  out.group_name = r.text("group_name");
  out.shortcode = r.text("shortcode");
  out.content_hash = r.text("content_hash");
  out.content_type = r.text("content_type");
  out.animated = r.boolean("animated");
  out.size_bytes = r.i64("size_bytes");
  out.created_by = r.text("created_by");
  return out;
}

DirectoryGroupResponse read_directory_group_response(const api::JsonValue& value, bool& failed) {
  WireRecord r(value,
               {"group_id", "exists", "authorized", "role", "group", "channels", "categories", "members",
                "invite_links", "join_requests", "emoji", "invites"},
               failed);
  DirectoryGroupResponse out;
  out.group_id = r.text("group_id");
  out.exists = r.boolean("exists");
  out.authorized = r.boolean("authorized");
  out.role = r.optional_text("role");
  out.group = r.optional_record<GroupWire>("group", read_group_wire);
  out.channels = r.list<ChannelWire>("channels", false, read_channel_wire);
  out.categories = r.list<ChannelCategoryWire>("categories", true, read_channel_category_wire);
  out.members = r.list<GroupMemberWire>("members", false, read_member);
  out.invite_links = r.list<InviteLinkWire>("invite_links", false, read_invite_link);
  out.join_requests = r.list<JoinRequestWire>("join_requests", false, read_join_request);
  out.emoji = r.list<CustomEmojiWire>("emoji", true, read_custom_emoji);
  out.invites = r.list<GroupInviteWire>("invites", true, read_group_invite);
  return out;
}

asio::awaitable<CoreResult<DirectoryGroupResponse>> ds_read_directory_group(std::shared_ptr<AppState> state,
                                                                             DirectoryGroupRequest request) {
  const std::string path(kPath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Read, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<DirectoryGroupResponse>(kPath, *text, read_directory_group_response);
}

asio::awaitable<CoreResult<DirectoryGroupResponse>> read_directory_group(std::shared_ptr<AppState> state,
                                                                          std::string group_id, std::string user_id,
                                                                          bool want_emoji) {
  DirectoryGroupRequest request{.group_id = std::move(group_id), .user_id = std::move(user_id), .want_emoji = want_emoji};
  auto ds_read_directory_group_call = ds_read_directory_group(state, std::move(request));
  co_return co_await std::move(ds_read_directory_group_call);
}

asio::awaitable<CoreResult<DirectoryGroupResponse>> fetch_directory_group(std::shared_ptr<AppState> state,
                                                                           std::string group_id, std::string user_id) {
  DirectoryGroupRequest request{.group_id = std::move(group_id), .user_id = std::move(user_id), .role_only = true};
  auto ds_read_directory_group_call = ds_read_directory_group(state, std::move(request));
  co_return co_await std::move(ds_read_directory_group_call);
}

}  // namespace venlox::core
