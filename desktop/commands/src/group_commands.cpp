/*
 * Answers the interface's group calls by running the matching engine function and shaping its
 * outcome as a Reply. Control takes the same path in each handler: fetch the shared AppState from
 * the call's context, build the engine awaitable from the decoded arguments, await it, then
 * convert. Calls that yield data turn an error into failure() and a value into JSON, while calls
 * that only succeed or fail go through command_result_to_invoke. The handlers keep nothing between
 * calls and pass the ids on unchanged.
 */
#include "venlox/commands/group_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/groups/groups.hpp"
#include "venlox/engine/groups/membership.hpp"

namespace venlox::commands::groups {

namespace {

namespace asio = boost::asio;
namespace engine_groups = engine::groups;

}  // namespace

asio::awaitable<Reply> create_group(args::create_group context) {
  auto state = context.managed<core::AppState>();
  // An omitted channel flag counts as false, so a call that sets only the voice flag reaches the
  // engine as (false, true). Both flags are plain bools here, so swapping the text and voice lines
  // would still compile.
  auto create_call = engine_groups::create_group(state, context.name(), context.description(), context.ownerId(),
                                                 context.createDefaultTextChannel().value_or(false),
                                                 context.createDefaultVoiceChannel().value_or(false));
  // An asio awaitable is move-only and can be awaited once, hence the std::move; create_call must
  // not be used after this.
  auto group = co_await std::move(create_call);
  // The error has to be ruled out first, because *group is valid only when the result holds a
  // value.
  if (!group) co_return failure(group.error());
  co_return engine_groups::group_json(*group);
}

asio::awaitable<Reply> update_group(args::update_group context) {
  auto state = context.managed<core::AppState>();
  // Unlike in create_group, no defaults are filled in here, so the meaning of a field the caller
  // left out is the engine's to settle.
  auto update_call = engine_groups::update_group(state, context.groupId(), context.requesterId(), context.name(),
                                                 context.description(), context.iconUrl());
  auto group = co_await std::move(update_call);
  if (!group) co_return failure(group.error());
  co_return engine_groups::group_json(*group);
}

asio::awaitable<Reply> delete_group(args::delete_group context) {
  auto state = context.managed<core::AppState>();
  auto delete_call = engine_groups::delete_group(state, context.groupId(), context.requesterId());
  // There is no value to shape, so the whole outcome, success or error, is mapped in one step.
  co_return command_result_to_invoke(co_await std::move(delete_call));
}

asio::awaitable<Reply> list_user_groups(args::list_user_groups context) {
  auto state = context.managed<core::AppState>();
  auto list_call = engine_groups::list_user_groups(state, context.userId());
  auto groups = co_await std::move(list_call);
  if (!groups) co_return failure(groups.error());
  // Starting from an explicit array makes the reply [] for a user with no groups; a default-built
  // JSON value would go out as null.
  ordered_json out = ordered_json::array();
  for (const auto& group : *groups) out.push_back(engine_groups::group_json(group));
  co_return out;
}

asio::awaitable<Reply> list_user_groups_with_channels(args::list_user_groups_with_channels context) {
  auto state = context.managed<core::AppState>();
  // The same user id as in list_user_groups, but a different loader and converter, so the two
  // lists differ in the shape of their entries.
  auto list_call = engine_groups::load_user_groups(state, context.userId());
  auto groups = co_await std::move(list_call);
  if (!groups) co_return failure(groups.error());
  ordered_json out = ordered_json::array();
  for (const auto& group : *groups) out.push_back(engine_groups::group_with_channels_json(group));
  co_return out;
}

asio::awaitable<Reply> get_group_members(args::get_group_members context) {
  auto state = context.managed<core::AppState>();
  auto members_call = engine_groups::get_group_members(state, context.groupId(), context.requesterId());
  auto members = co_await std::move(members_call);
  // An error becomes a failure reply and not an empty array, so the page can tell the two apart.
  if (!members) co_return failure(members.error());
  ordered_json out = ordered_json::array();
  for (const auto& member : *members) out.push_back(engine_groups::group_member_json(member));
  co_return out;
}

asio::awaitable<Reply> set_member_role(args::set_member_role context) {
  auto state = context.managed<core::AppState>();
  // The user whose role is set comes before the role, and the requester comes last; keep the two
  // ids in these places.
  auto role_call = engine_groups::set_member_role(state, context.groupId(), context.userId(), context.role(),
                                                  context.requesterId());
  co_return command_result_to_invoke(co_await std::move(role_call));
}

asio::awaitable<Reply> remove_member_from_group(args::remove_member_from_group context) {
  auto state = context.managed<core::AppState>();
  auto remove_call =
      engine_groups::remove_member_from_group(state, context.groupId(), context.userId(), context.requesterId());
  co_return command_result_to_invoke(co_await std::move(remove_call));
}

asio::awaitable<Reply> leave_group(args::leave_group context) {
  auto state = context.managed<core::AppState>();
  // A single user id is passed, with no separate requester as in remove_member_from_group.
  auto leave_call = engine_groups::leave_group(state, context.groupId(), context.userId());
  co_return command_result_to_invoke(co_await std::move(leave_call));
}

asio::awaitable<Reply> search_group_by_slug(args::search_group_by_slug context) {
  auto state = context.managed<core::AppState>();
  auto search_call = engine_groups::search_group_by_slug(state, context.slug());
  auto preview = co_await std::move(search_call);
  if (!preview) co_return failure(preview.error());
  co_return engine_groups::group_preview_json(*preview);
}

}  // namespace venlox::commands::groups
