#include "venlox/core/server/directory.hpp"

#include "venlox/core/db/schema.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

namespace {

namespace asio = boost::asio;
using api::Absent;
using api::ordered_json;
using api::WireField;
using api::WireForms;
using api::field;

constexpr WireField<GroupWire> kGroupFields[] = {
    field<&GroupWire::id>("id"),           field<&GroupWire::name>("name"),
    field<&GroupWire::description>("description"), field<&GroupWire::owner_id>("owner_id"),
    field<&GroupWire::created_at>("created_at")};
constexpr api::WireRecord<GroupWire> kGroup{"struct GroupWire", kGroupFields, WireForms::object_or_array};

constexpr WireField<ChannelWire> kChannelFields[] = {
    field<&ChannelWire::id>("id"),
    field<&ChannelWire::group_id>("group_id"),
    field<&ChannelWire::name>("name"),
    field<&ChannelWire::description>("description"),
    field<&ChannelWire::channel_type>("channel_type"),
    field<&ChannelWire::category_id>("category_id")};
constexpr api::WireRecord<ChannelWire> kChannel{"struct ChannelWire", kChannelFields, WireForms::object_or_array};

constexpr WireField<ChannelCategoryWire> kCategoryFields[] = {field<&ChannelCategoryWire::id>("id"),
                                                              field<&ChannelCategoryWire::group_id>("group_id"),
                                                              field<&ChannelCategoryWire::name>("name")};
constexpr api::WireRecord<ChannelCategoryWire> kCategory{"struct ChannelCategoryWire", kCategoryFields,
                                                         WireForms::object_or_array};

// The group record's own keys stand in the same object as its channels and role.
constexpr WireField<GroupWithChannelsWire> kGroupWithChannelsFields[] = {
    api::flatten<&GroupWithChannelsWire::group>(), field<&GroupWithChannelsWire::channels>("channels"),
    field<&GroupWithChannelsWire::role>("role"),
    field<&GroupWithChannelsWire::categories>("categories", Absent::or_default)};
constexpr api::WireRecord<GroupWithChannelsWire> kGroupWithChannels{"struct GroupWithChannelsWire",
                                                                    kGroupWithChannelsFields};

constexpr WireField<DmMemberWire> kDmMemberFields[] = {
    field<&DmMemberWire::user_id>("user_id"),     field<&DmMemberWire::username>("username"),
    field<&DmMemberWire::preferred_name>("preferred_name"), field<&DmMemberWire::avatar_url>("avatar_url"),
    field<&DmMemberWire::added_by>("added_by"),   field<&DmMemberWire::added_at>("added_at"),
    field<&DmMemberWire::accepted_at>("accepted_at")};
constexpr api::WireRecord<DmMemberWire> kDmMember{"struct DmMemberWire", kDmMemberFields};

constexpr WireField<DmChannelWire> kDmChannelFields[] = {
    field<&DmChannelWire::id>("id"), field<&DmChannelWire::created_by>("created_by"),
    field<&DmChannelWire::created_at>("created_at"), field<&DmChannelWire::members>("members")};
constexpr api::WireRecord<DmChannelWire> kDmChannel{"struct DmChannelWire", kDmChannelFields};

constexpr WireField<PendingInviteWire> kPendingInviteFields[] = {
    field<&PendingInviteWire::id>("id"),
    field<&PendingInviteWire::group_id>("group_id"),
    field<&PendingInviteWire::group_name>("group_name"),
    field<&PendingInviteWire::inviter_id>("inviter_id"),
    field<&PendingInviteWire::inviter_username>("inviter_username"),
    field<&PendingInviteWire::created_at>("created_at")};
constexpr api::WireRecord<PendingInviteWire> kPendingInvite{"struct PendingInviteWire", kPendingInviteFields};

constexpr WireField<BlockedUserWire> kBlockedUserFields[] = {field<&BlockedUserWire::user_id>("user_id"),
                                                             field<&BlockedUserWire::username>("username"),
                                                             field<&BlockedUserWire::blocked_at>("blocked_at")};
constexpr api::WireRecord<BlockedUserWire> kBlockedUser{"struct BlockedUserWire", kBlockedUserFields};

constexpr WireField<DirectoryBootstrapResponse> kBootstrapFields[] = {
    field<&DirectoryBootstrapResponse::groups>("groups"),
    field<&DirectoryBootstrapResponse::dms>("dms"),
    field<&DirectoryBootstrapResponse::dm_requests>("dm_requests"),
    field<&DirectoryBootstrapResponse::pending_invites>("pending_invites"),
    field<&DirectoryBootstrapResponse::blocks>("blocks"),
    field<&DirectoryBootstrapResponse::preferences>("preferences")};
constexpr api::WireRecord<DirectoryBootstrapResponse> kBootstrap{"struct DirectoryBootstrapResponse",
                                                                 kBootstrapFields};

// The saved copy may also be written as the array of its three values in order.
constexpr WireField<DirectoryLists> kListsFields[] = {field<&DirectoryLists::user_id>("user_id"),
                                                      field<&DirectoryLists::groups>("groups"),
                                                      field<&DirectoryLists::dms>("dms")};
constexpr api::WireRecord<DirectoryLists> kLists{"struct DirectoryLists", kListsFields, WireForms::object_or_array};

bool contains_transient_text(const std::string& text) {
  for (std::string_view fragment :
       {"error sending request", "timed out", "connection refused", " 502", " 503", " 504"}) {
    if (text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// The saved copy for `user_id`, looked up under the database slot's lock; nothing when no
// account database is open or the row is missing, unreadable or someone else's.
asio::awaitable<std::optional<DirectoryLists>> load_saved_directory(AppState& state, const std::string& user_id) {
  auto guard = co_await state.db()->mutex.lock();
  if (!state.db()->connection) co_return std::nullopt;
  auto text = db::kv_get(*state.db()->connection, kSavedDirectoryKey);
  if (!text || !*text) co_return std::nullopt;
  co_return decode_saved_directory_lists(**text, user_id);
}

asio::awaitable<void> save_directory(AppState& state, const DirectoryLists& lists) {
  auto text = encode_directory_lists(lists);
  if (!text) {
    diag_logf("[offline] could not encode the directory listing: {}", text.error().text());
    co_return;
  }
  auto guard = co_await state.db()->mutex.lock();
  if (!state.db()->connection) co_return;
  if (auto stored = db::kv_put(*state.db()->connection, kSavedDirectoryKey, *text); !stored) {
    diag_logf("[offline] could not save the directory listing: {}", stored.error().display());
  }
}

}  // namespace

const api::WireRecord<GroupWire>& wire_record(std::type_identity<GroupWire>) { return kGroup; }
const api::WireRecord<ChannelWire>& wire_record(std::type_identity<ChannelWire>) { return kChannel; }
const api::WireRecord<ChannelCategoryWire>& wire_record(std::type_identity<ChannelCategoryWire>) { return kCategory; }
const api::WireRecord<GroupWithChannelsWire>& wire_record(std::type_identity<GroupWithChannelsWire>) {
  return kGroupWithChannels;
}
const api::WireRecord<DmMemberWire>& wire_record(std::type_identity<DmMemberWire>) { return kDmMember; }
const api::WireRecord<DmChannelWire>& wire_record(std::type_identity<DmChannelWire>) { return kDmChannel; }
const api::WireRecord<PendingInviteWire>& wire_record(std::type_identity<PendingInviteWire>) { return kPendingInvite; }
const api::WireRecord<BlockedUserWire>& wire_record(std::type_identity<BlockedUserWire>) { return kBlockedUser; }
const api::WireRecord<DirectoryBootstrapResponse>& wire_record(std::type_identity<DirectoryBootstrapResponse>) {
  return kBootstrap;
}
const api::WireRecord<DirectoryLists>& wire_record(std::type_identity<DirectoryLists>) { return kLists; }

std::expected<DirectoryBootstrapResponse, api::JsonError> read_directory_bootstrap_response(std::string_view text) {
  return api::read_wire_text<DirectoryBootstrapResponse>(text);
}

std::string save_preferences_request(std::string_view user_id, std::string_view preferences) {
  ordered_json out = ordered_json::object();
  out["user_id"] = std::string(user_id);
  out["preferences"] = std::string(preferences);
  return api::to_json_text(out).value_or("{}");
}

std::expected<std::string, api::JsonError> encode_directory_lists(const DirectoryLists& lists) {
  return api::to_json_text(api::to_wire_json(lists));
}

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

std::vector<ConversationCacheEntry> directory_channel_entries(const std::vector<GroupWithChannelsWire>& groups) {
  std::vector<ConversationCacheEntry> out;
  for (const auto& g : groups) {
    for (const auto& c : g.channels) out.push_back(ConversationCacheEntry{c.id, "channel", c.name, g.group.id, g.group.name});
  }
  return out;
}

bool is_transient_error(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Network: return true;
    case CoreError::Kind::Other:
      if (const auto* refused = error.downcast<DsRefused>()) return refused->is_transient();
      // A request that never got an answer from the transport is transient, whatever the
      // HTTP client's own wording of the failure.
      if (is_unanswered_request(error)) return true;
      return error.boxed_error() && contains_transient_text(error.boxed_error()->display());
    default: return false;
  }
}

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
    if (!transient) co_return std::unexpected(answer.error());
    state.ds_offline().exchange(true);
    auto saved = co_await load_saved_directory(state, user_id);
    if (!saved) co_return std::unexpected(answer.error());
    diag_log("[offline] DS unreachable; listing conversations from the saved copy");
    co_return std::move(*saved);
  }
  state.ds_offline().exchange(false);
  DirectoryLists lists{std::move(user_id), std::move(answer->groups), std::move(answer->dms)};
  co_await save_directory(state, lists);
  co_return lists;
}

}  // namespace venlox::core
