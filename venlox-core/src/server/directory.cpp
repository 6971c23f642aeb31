#include "venlox/core/server/directory.hpp"

#include "venlox/core/db/schema.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

namespace {

namespace asio = boost::asio;
using api::ordered_json;
using api::text_or_null;

// Reads each element of a JSON array with `read_one`; a missing or mistyped array is
// recorded on the reader.
template <class T, class ReadOne>
std::vector<T> read_list(const api::ValueReader& value, ReadOne read_one) {
  std::vector<T> out;
  const auto items = value.array();
  for (std::size_t i = 0; items.ok() && i < items.size(); ++i) out.push_back(read_one(items[i]));
  return out;
}

template <class T, class ReadOne>
std::vector<T> required_list(const api::ObjectReader& object, std::string_view key, ReadOne read_one) {
  if (auto field = object.required_field(key)) return read_list<T>(*field, read_one);
  return {};
}

GroupWire read_group_fields(const api::ObjectReader& o) {
  return GroupWire{o.required<std::string>("id"), o.required<std::string>("name"),
                   o.optional<std::string>("description"), o.required<std::string>("owner_id"),
                   o.required<std::string>("created_at")};
}

ChannelWire read_channel(const api::ValueReader& v) {
  const auto o = v.object("struct ChannelWire");
  return ChannelWire{o.required<std::string>("id"),           o.required<std::string>("group_id"),
                     o.required<std::string>("name"),         o.optional<std::string>("description"),
                     o.required<std::string>("channel_type"), o.optional<std::string>("category_id")};
}

ChannelCategoryWire read_category(const api::ValueReader& v) {
  const auto o = v.object("struct ChannelCategoryWire");
  return ChannelCategoryWire{o.required<std::string>("id"), o.required<std::string>("group_id"),
                             o.required<std::string>("name")};
}

GroupWithChannelsWire read_group_with_channels(const api::ValueReader& v) {
  const auto o = v.object("struct GroupWithChannelsWire");
  GroupWithChannelsWire g;
  g.group = read_group_fields(o);
  g.channels = required_list<ChannelWire>(o, "channels", read_channel);
  g.role = o.required<std::string>("role");
  if (auto categories = o.field("categories")) g.categories = read_list<ChannelCategoryWire>(*categories, read_category);
  return g;
}

DmMemberWire read_member(const api::ValueReader& v) {
  const auto o = v.object("struct DmMemberWire");
  return DmMemberWire{o.required<std::string>("user_id"),       o.optional<std::string>("username"),
                      o.optional<std::string>("preferred_name"), o.optional<std::string>("avatar_url"),
                      o.optional<std::string>("added_by"),       o.optional<std::string>("added_at"),
                      o.optional<std::string>("accepted_at")};
}

DmChannelWire read_dm(const api::ValueReader& v) {
  const auto o = v.object("struct DmChannelWire");
  DmChannelWire dm{o.required<std::string>("id"), o.required<std::string>("created_by"),
                   o.required<std::string>("created_at"), {}};
  dm.members = required_list<DmMemberWire>(o, "members", read_member);
  return dm;
}

PendingInviteWire read_invite(const api::ValueReader& v) {
  const auto o = v.object("struct PendingInviteWire");
  return PendingInviteWire{o.required<std::string>("id"),         o.required<std::string>("group_id"),
                           o.required<std::string>("group_name"), o.required<std::string>("inviter_id"),
                           o.optional<std::string>("inviter_username"), o.required<std::string>("created_at")};
}

BlockedUserWire read_block(const api::ValueReader& v) {
  const auto o = v.object("struct BlockedUserWire");
  return BlockedUserWire{o.required<std::string>("user_id"), o.optional<std::string>("username"),
                         o.required<std::string>("blocked_at")};
}

ordered_json group_json(const GroupWithChannelsWire& g) {
  ordered_json out = ordered_json::object();
  out["id"] = g.group.id;
  out["name"] = g.group.name;
  out["description"] = text_or_null(g.group.description);
  out["owner_id"] = g.group.owner_id;
  out["created_at"] = g.group.created_at;
  ordered_json channels = ordered_json::array();
  for (const auto& c : g.channels) {
    ordered_json channel = ordered_json::object();
    channel["id"] = c.id;
    channel["group_id"] = c.group_id;
    channel["name"] = c.name;
    channel["description"] = text_or_null(c.description);
    channel["channel_type"] = c.channel_type;
    channel["category_id"] = text_or_null(c.category_id);
    channels.push_back(std::move(channel));
  }
  out["channels"] = std::move(channels);
  out["role"] = g.role;
  ordered_json categories = ordered_json::array();
  for (const auto& c : g.categories) {
    categories.push_back(ordered_json{{"id", c.id}, {"group_id", c.group_id}, {"name", c.name}});
  }
  out["categories"] = std::move(categories);
  return out;
}

ordered_json dm_json(const DmChannelWire& dm) {
  ordered_json out = ordered_json::object();
  out["id"] = dm.id;
  out["created_by"] = dm.created_by;
  out["created_at"] = dm.created_at;
  ordered_json members = ordered_json::array();
  for (const auto& m : dm.members) {
    ordered_json member = ordered_json::object();
    member["user_id"] = m.user_id;
    member["username"] = text_or_null(m.username);
    member["preferred_name"] = text_or_null(m.preferred_name);
    member["avatar_url"] = text_or_null(m.avatar_url);
    member["added_by"] = text_or_null(m.added_by);
    member["added_at"] = text_or_null(m.added_at);
    member["accepted_at"] = text_or_null(m.accepted_at);
    members.push_back(std::move(member));
  }
  out["members"] = std::move(members);
  return out;
}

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

std::expected<DirectoryBootstrapResponse, api::JsonError> read_directory_bootstrap_response(std::string_view text) {
  auto doc = api::parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  api::JsonReader reader(*doc);
  const auto o = reader.root().object("struct DirectoryBootstrapResponse");
  DirectoryBootstrapResponse r;
  r.groups = required_list<GroupWithChannelsWire>(o, "groups", read_group_with_channels);
  r.dms = required_list<DmChannelWire>(o, "dms", read_dm);
  r.dm_requests = required_list<DmChannelWire>(o, "dm_requests", read_dm);
  r.pending_invites = required_list<PendingInviteWire>(o, "pending_invites", read_invite);
  r.blocks = required_list<BlockedUserWire>(o, "blocks", read_block);
  r.preferences = o.optional<std::string>("preferences");
  if (auto error = reader.finish()) return std::unexpected(*error);
  return r;
}

std::string save_preferences_request(std::string_view user_id, std::string_view preferences) {
  ordered_json out = ordered_json::object();
  out["user_id"] = std::string(user_id);
  out["preferences"] = std::string(preferences);
  return api::to_json_text(out).value_or("{}");
}

std::expected<std::string, api::JsonError> encode_directory_lists(const DirectoryLists& lists) {
  ordered_json out = ordered_json::object();
  out["user_id"] = lists.user_id;
  ordered_json groups = ordered_json::array();
  for (const auto& g : lists.groups) groups.push_back(group_json(g));
  out["groups"] = std::move(groups);
  ordered_json dms = ordered_json::array();
  for (const auto& dm : lists.dms) dms.push_back(dm_json(dm));
  out["dms"] = std::move(dms);
  return api::to_json_text(out);
}

std::optional<DirectoryLists> decode_saved_directory_lists(std::string_view text, std::string_view user_id) {
  auto doc = api::parse_json(text);
  if (!doc) return std::nullopt;
  api::JsonReader reader(*doc);
  DirectoryLists lists;
  const auto root = reader.root();
  if (root.value().kind() == api::JsonKind::array) {
    // The record may also be written as the array of its three values in order.
    const auto items = root.array();
    if (items.size() != 3) return std::nullopt;
    lists.user_id = items[0].get<std::string>();
    lists.groups = read_list<GroupWithChannelsWire>(items[1], read_group_with_channels);
    lists.dms = read_list<DmChannelWire>(items[2], read_dm);
  } else {
    const auto o = root.object("struct DirectoryLists");
    lists.user_id = o.required<std::string>("user_id");
    lists.groups = required_list<GroupWithChannelsWire>(o, "groups", read_group_with_channels);
    lists.dms = required_list<DmChannelWire>(o, "dms", read_dm);
  }
  if (reader.finish() || lists.user_id != user_id) return std::nullopt;
  return lists;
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
      for (auto cause = error.boxed_error(); cause; cause = cause->cause())
        if (dynamic_cast<const SendError*>(cause.get())) return true;
      return error.boxed_error() && contains_transient_text(error.boxed_error()->display());
    default: return false;
  }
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
