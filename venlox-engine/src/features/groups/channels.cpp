/*
 * Creates, changes, moves and deletes a group's channels and channel categories. Each change is
 * posted first and, once it succeeded, announced to the group's room, so members hear only of
 * changes that took place. Updating or deleting a channel starts from the channel's id alone, so a
 * directory read comes first, which checks for the admin role and yields the group to notify. The
 * other operations are given the group id and share one helper for post and notice.
 */
#include "venlox/engine/groups/channels.hpp"

#include "venlox/api/ulid.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/engine/groups/authz.hpp"
#include "venlox/engine/groups/change_notice.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::groups {

namespace {

namespace asio = boost::asio;

// New ids are made here and sent along, which is why the create functions can return the finished
// object without reading it back.
core::CoreResult<std::string> fresh_id() {
  auto ulid = api::new_ulid();
  if (!ulid) return std::unexpected(core::CoreError::crypto("no random bytes for a new id"));
  return std::move(*ulid);
}

// Used for category names; channel names are sent as they were given. Only white space at the two
// ends goes, so "  Team  A " becomes "Team  A". The result owns its text and can be moved into a
// request.
std::string trimmed(std::string_view name) { return std::string(text::trim_unicode_white_space(name)); }

// The check before a channel is changed: asked by the channel's id, so the answer names the
// channel's group. Unknown channel first, whatever the role; then anything but "admin".
asio::awaitable<core::CoreResult<std::string>> require_channel_admin(std::shared_ptr<core::AppState> state,
                                                                      std::string channel_id, std::string requester_id,
                                                                      std::string_view action) {
  auto read_call = core::fetch_directory_group(std::move(state), std::move(channel_id), std::move(requester_id));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->exists) {
    co_return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::ChannelGone, "channel not found"));
  }
  // Not the role check of group commands: a requester without any role is refused as a
  // non-administrator here, not as a non-member.
  if (role_from_text(answer->role) != GroupRole::admin) co_return std::unexpected(group_admin_only(action));
  // The id may be empty even after a passed check, so each caller has to handle that before
  // sending a notice.
  co_return std::move(answer->group_id);
}

// Sends a layout change and, after a success, announces it to the group's room.
asio::awaitable<core::CoreResult<void>> change_and_notify(std::shared_ptr<core::AppState> state, std::string_view path,
                                                          api::ordered_json body, std::string group_id,
                                                          std::string_view action) {
  // The state is copied here because the notice below still needs it.
  auto post_call = core::ds_post_change(state, path, std::move(body));
  auto posted = co_await std::move(post_call);
  // Leaving here keeps the room from hearing of a change that was not made.
  if (!posted) co_return posted;
  // The notice reports no result, so a change that was posted counts as a success even if nobody
  // could be told. The action stays a view across the awaits, which holds because the callers in
  // this file pass string literals.
  auto notice_call = notify_group_changed(std::move(state), std::move(group_id), action);
  co_await std::move(notice_call);
  co_return core::CoreResult<void>{};
}

}  // namespace

// Needs no directory read, as the caller already names the group. A missing channel_type is
// replaced by kDefaultChannelType, and the returned Channel carries that value too, so the caller
// sees what was sent.
asio::awaitable<core::CoreResult<Channel>> create_channel(std::shared_ptr<core::AppState> state, std::string group_id,
                                                          std::string name, std::optional<std::string> description,
                                                          std::optional<std::string> channel_type,
                                                          std::optional<std::string> creator_id,
                                                          std::optional<std::string> category_id) {
  // Drawn before anything is sent: without an id the call ends with no change made.
  auto id = fresh_id();
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Not const, because its fields are moved into the returned Channel after the post.
  core::CreateChannelRequest request{.id = std::move(*id),
                                     .group_id = std::move(group_id),
                                     .name = std::move(name),
                                     .description = std::move(description),
                                     .channel_type = channel_type.value_or(std::string(kDefaultChannelType)),
                                     .creator_id = std::move(creator_id),
                                     .category_id = std::move(category_id)};
  // The body is serialized and the group id copied at this point, so the request is still whole
  // when the result is built from it. Moving the group id here would leave the returned Channel
  // without one.
  auto change_call = change_and_notify(state, core::kCreateChannelPath, api::to_wire_json(request), request.group_id,
                                       "create_channel");
  auto changed = co_await std::move(change_call);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // Built from what was sent, not from an answer. Reached only after the post succeeded.
  co_return Channel{.id = std::move(request.id),
                    .group_id = std::move(request.group_id),
                    .name = std::move(request.name),
                    .description = std::move(request.description),
                    .channel_type = std::move(request.channel_type),
                    .category_id = std::move(request.category_id)};
}

// Check, update and notice run in this order, and an error in either of the first two ends the
// call. An absent name or description is passed on as absent, not as an empty text.
asio::awaitable<core::CoreResult<Channel>> update_channel(std::shared_ptr<core::AppState> state,
                                                          std::string channel_id, std::string requester_id,
                                                          std::optional<std::string> name,
                                                          std::optional<std::string> description) {
  // Both ids are copied into the check because the request below still takes them.
  auto check_call = require_channel_admin(state, channel_id, requester_id, "update channels");
  auto checked_group = co_await std::move(check_call);
  if (!checked_group) co_return std::unexpected(std::move(checked_group.error()));
  core::UpdateChannelRequest request{.channel_id = std::move(channel_id),
                                     .requester_id = std::move(requester_id),
                                     .name = std::move(name),
                                     .description = std::move(description)};
  // The shared post helper does not fit here: this call answers with the updated channel, which
  // the result is built from.
  auto update_call = core::ds_update_channel(state, std::move(request));
  auto updated = co_await std::move(update_call);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  // The group found by the check comes first, and the update's own answer fills in when that is
  // empty: with "" from the check and "g1" from the update, the notice goes to "g1". The updated
  // id is copied, not moved, since the returned Channel needs it as well.
  std::string notice_group = checked_group->empty() ? updated->group_id : std::move(*checked_group);
  auto notice_call = notify_group_changed(std::move(state), std::move(notice_group), "update_channel");
  co_await std::move(notice_call);
  // The update answer names no category; callers rely on reading it back from the listing.
  co_return Channel{.id = std::move(updated->id),
                    .group_id = std::move(updated->group_id),
                    .name = std::move(updated->name),
                    .description = std::move(updated->description),
                    .channel_type = std::move(updated->channel_type),
                    .category_id = std::nullopt};
}

// The group must be learned before the post, since neither the delete request nor its result names
// it. The check supplies it along with the admin test.
asio::awaitable<core::CoreResult<void>> delete_channel(std::shared_ptr<core::AppState> state, std::string channel_id,
                                                       std::string requester_id) {
  auto check_call = require_channel_admin(state, channel_id, requester_id, "delete channels");
  auto checked_group = co_await std::move(check_call);
  if (!checked_group) co_return std::unexpected(std::move(checked_group.error()));
  const core::DeleteChannelRequest request{.channel_id = std::move(channel_id),
                                           .requester_id = std::move(requester_id)};
  // A directory answer without a group id leaves the notice nowhere to go: the room key
  // would be empty, which names no room.
  auto post_call = core::ds_post_change(state, core::kDeleteChannelPath, api::to_wire_json(request));
  auto posted = co_await std::move(post_call);
  if (!posted) co_return posted;
  // Skipping the notice does not turn the deletion into a failure; the caller still gets success.
  if (!checked_group->empty()) {
    auto notice_call = notify_group_changed(std::move(state), std::move(*checked_group), "delete_channel");
    co_await std::move(notice_call);
  }
  co_return core::CoreResult<void>{};
}

// Works like create_channel: the id is made first, then the request is posted and announced, and
// the result is built from the request.
asio::awaitable<core::CoreResult<ChannelCategory>> create_channel_category(std::shared_ptr<core::AppState> state,
                                                                           std::string group_id, std::string name,
                                                                           std::string requester_id) {
  auto id = fresh_id();
  if (!id) co_return std::unexpected(std::move(id.error()));
  core::CreateChannelCategoryRequest request{
      .id = std::move(*id), .group_id = std::move(group_id), .name = trimmed(name), .requester_id = std::move(requester_id)};
  // The group id is copied, as the request's own one is moved into the result further down.
  auto change_call = change_and_notify(state, core::kCreateChannelCategoryPath, api::to_wire_json(request),
                                       request.group_id, "create_channel_category");
  auto changed = co_await std::move(change_call);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // The name returned is the trimmed one, so a caller that passed " Ops " gets "Ops" back, the
  // same text that was posted.
  co_return ChannelCategory{
      .id = std::move(request.id), .group_id = std::move(request.group_id), .name = std::move(request.name)};
}

// The new name is trimmed just as on creation, so a category's name follows one rule whichever way
// it was set.
asio::awaitable<core::CoreResult<void>> rename_channel_category(std::shared_ptr<core::AppState> state,
                                                                std::string group_id, std::string category_id,
                                                                std::string name, std::string requester_id) {
  const core::RenameChannelCategoryRequest request{.category_id = std::move(category_id),
                                                   .group_id = group_id,
                                                   .name = trimmed(name),
                                                   .requester_id = std::move(requester_id)};
  // The request holds its own copy of the group id, so the parameter can be moved on as the
  // address of the notice.
  auto change_call = change_and_notify(std::move(state), core::kRenameChannelCategoryPath, api::to_wire_json(request),
                                       std::move(group_id), "rename_channel_category");
  co_return co_await std::move(change_call);
}

// The request names only the category and its group; what becomes of the channels inside is not
// settled here, so callers should read the layout again.
asio::awaitable<core::CoreResult<void>> delete_channel_category(std::shared_ptr<core::AppState> state,
                                                                std::string group_id, std::string category_id,
                                                                std::string requester_id) {
  const core::DeleteChannelCategoryRequest request{
      .category_id = std::move(category_id), .group_id = group_id, .requester_id = std::move(requester_id)};
  auto change_call = change_and_notify(std::move(state), core::kDeleteChannelCategoryPath, api::to_wire_json(request),
                                       std::move(group_id), "delete_channel_category");
  co_return co_await std::move(change_call);
}

// The position is sent as given, with no look at how many categories there are. Being unsigned, it
// cannot express a place before the first.
asio::awaitable<core::CoreResult<void>> move_channel_category(std::shared_ptr<core::AppState> state,
                                                              std::string group_id, std::string category_id,
                                                              std::uint32_t position, std::string requester_id) {
  const core::MoveChannelCategoryRequest request{.category_id = std::move(category_id),
                                                 .group_id = group_id,
                                                 .position = position,
                                                 .requester_id = std::move(requester_id)};
  auto change_call = change_and_notify(std::move(state), core::kMoveChannelCategoryPath, api::to_wire_json(request),
                                       std::move(group_id), "move_channel_category");
  co_return co_await std::move(change_call);
}

// Sets category and position in one request, so a channel can change both in a single step with
// one notice. An absent category_id stays absent in the request, which then names no category for
// the channel.
asio::awaitable<core::CoreResult<void>> move_channel(std::shared_ptr<core::AppState> state, std::string group_id,
                                                     std::string channel_id, std::optional<std::string> category_id,
                                                     std::uint32_t position, std::string requester_id) {
  const core::MoveChannelRequest request{.channel_id = std::move(channel_id),
                                         .group_id = group_id,
                                         .category_id = std::move(category_id),
                                         .position = position,
                                         .requester_id = std::move(requester_id)};
  auto change_call = change_and_notify(std::move(state), core::kMoveChannelPath, api::to_wire_json(request),
                                       std::move(group_id), "move_channel");
  co_return co_await std::move(change_call);
}

}  // namespace venlox::engine::groups
