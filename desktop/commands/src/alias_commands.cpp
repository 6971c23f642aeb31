/*
 * Serves the group alias commands by passing typed arguments to engine::groups and awaiting the
 * outcome. The two changing commands hand their result to command_result_to_invoke, while the two
 * listings share alias_list_reply, so both give the same JSON form and treat errors alike.
 */
#include "venlox/commands/alias_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/groups/aliases.hpp"

namespace venlox::commands::aliases {

namespace {

namespace asio = boost::asio;

// An empty vector is still a success and goes through to_json; only an error becomes a failure.
Reply alias_list_reply(const core::CoreResult<std::vector<engine::groups::GroupAlias>>& result) {
  if (!result) return failure(result.error());
  return engine::groups::to_json(*result);
}

}  // namespace

asio::awaitable<Reply> set_group_alias(args::set_group_alias context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::set_group_alias(state, context.userId(), context.groupId(), context.displayName(),
                                              context.avatarUrl());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> reset_group_alias(args::reset_group_alias context) {
  auto state = context.managed<core::AppState>();
  // The group id comes first here, whereas the set call takes the user id first, so one argument
  // list cannot be copied to the other.
  auto call = engine::groups::reset_group_alias(state, context.groupId(), context.userId(), context.requesterId());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> list_my_aliases(args::list_my_aliases context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::list_my_aliases(state, context.userId());
  co_return alias_list_reply(co_await std::move(call));
}

asio::awaitable<Reply> list_group_aliases(args::list_group_aliases context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::list_group_aliases(state, context.groupId(), context.requesterId());
  co_return alias_list_reply(co_await std::move(call));
}

}  // namespace venlox::commands::aliases
