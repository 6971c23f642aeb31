/*
 * Offers the channel, category and mute operations of engine::groups as commands. Every body
 * follows one path: fetch the AppState, build the engine call from the decoded arguments, await
 * it, and convert the CoreResult into a Reply. Operations that produce data go through
 * record_reply, the others through command_result_to_invoke, which answers null on success.
 */
#include "venlox/commands/channel_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/groups/channel_mutes.hpp"
#include "venlox/engine/groups/channels.hpp"

namespace venlox::commands::channels {

namespace {

namespace asio = boost::asio;

// Turns a result that carries a value into a Reply. T is deduced from the engine call, so one
// helper serves channels, categories and the muted list. The error test has to come first, because
// a failed result holds no value to dereference.
template <class T>
Reply record_reply(const core::CoreResult<T>& result) {
  if (!result) return failure(result.error());
  return api::to_wire_json(*result);
}

}  // namespace

asio::awaitable<Reply> create_channel(args::create_channel context) {
  // The named local lives in the coroutine frame, so it stays valid while this body is suspended
  // on the engine call.
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::create_channel(state, context.groupId(), context.name(), context.description(),
                                             context.channelType(), context.creatorId(), context.categoryId());
  // An asio awaitable is move-only and can be awaited once, hence the move.
  co_return record_reply(co_await std::move(call));
}

asio::awaitable<Reply> update_channel(args::update_channel context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::update_channel(state, context.channelId(), context.requesterId(), context.name(),
                                             context.description());
  co_return record_reply(co_await std::move(call));
}

asio::awaitable<Reply> delete_channel(args::delete_channel context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::delete_channel(state, context.channelId(), context.requesterId());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> create_channel_category(args::create_channel_category context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::create_channel_category(state, context.groupId(), context.name(), context.requesterId());
  co_return record_reply(co_await std::move(call));
}

// Unlike update_channel, a successful rename answers null, so the caller gets no updated record
// from it.
asio::awaitable<Reply> rename_channel_category(args::rename_channel_category context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::rename_channel_category(state, context.groupId(), context.categoryId(), context.name(),
                                                      context.requesterId());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> delete_channel_category(args::delete_channel_category context) {
  auto state = context.managed<core::AppState>();
  auto call =
      engine::groups::delete_channel_category(state, context.groupId(), context.categoryId(), context.requesterId());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> move_channel_category(args::move_channel_category context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::move_channel_category(state, context.groupId(), context.categoryId(), context.position(),
                                                    context.requesterId());
  co_return command_result_to_invoke(co_await std::move(call));
}

// Category and position travel in one engine call, so a move to another category and its new place
// there are not two separate awaits.
asio::awaitable<Reply> move_channel(args::move_channel context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::move_channel(state, context.groupId(), context.channelId(), context.categoryId(),
                                           context.position(), context.requesterId());
  co_return command_result_to_invoke(co_await std::move(call));
}

// The caller passes the wanted state, not a toggle, so the request itself says whether the channel
// ends up muted.
asio::awaitable<Reply> set_channel_muted(args::set_channel_muted context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::set_channel_muted(state, context.userId(), context.channelId(), context.muted());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> list_muted_channels(args::list_muted_channels context) {
  auto state = context.managed<core::AppState>();
  auto call = engine::groups::list_muted_channels(state, context.userId());
  co_return record_reply(co_await std::move(call));
}

}  // namespace venlox::commands::channels
