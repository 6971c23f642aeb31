/*
 * Exposes direct-message channels, requests, blocks and user reports as asynchronous commands over
 * the engine. A body fetches the shared application state, prepares one engine call from the
 * decoded arguments and awaits it. Commands that read or create something answer with JSON built
 * from the result, and those that only change something hand the bare result to a common
 * conversion. Checks on users and channels are not made here, so an engine error is what a caller
 * sees when a request is refused.
 */
#include "venlox/commands/dm_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/dms/blocks.hpp"
#include "venlox/engine/dms/dm_channels.hpp"

namespace venlox::commands::dms {

namespace {

namespace asio = boost::asio;
namespace engine_dms = engine::dms;

}  // namespace

asio::awaitable<Reply> create_dm_channel(args::create_dm_channel context) {
  auto state = context.managed<core::AppState>();
  // Only prepares the coroutine; nothing is created until it is awaited on the next line.
  auto create_call = engine_dms::create_dm_channel(state, context.creatorId(), context.memberIds());
  auto dm = co_await std::move(create_call);
  // The error has to be handled before the dereference below, because a failed result holds no
  // channel to convert.
  if (!dm) co_return failure(dm.error());
  co_return engine_dms::to_json(*dm);
}

asio::awaitable<Reply> accept_dm_request(args::accept_dm_request context) {
  auto state = context.managed<core::AppState>();
  auto accept_call = engine_dms::accept_dm_request(state, context.dmChannelId(), context.userId());
  // Acceptance returns no channel, so a caller that needs its new contents has to ask for them
  // with another command.
  co_return command_result_to_invoke(co_await std::move(accept_call));
}

asio::awaitable<Reply> leave_dm_channel(args::leave_dm_channel context) {
  auto state = context.managed<core::AppState>();
  auto leave_call = engine_dms::leave_dm_channel(state, context.dmChannelId(), context.userId());
  co_return command_result_to_invoke(co_await std::move(leave_call));
}

asio::awaitable<Reply> get_dm_channel(args::get_dm_channel context) {
  auto state = context.managed<core::AppState>();
  auto get_call = engine_dms::get_dm_channel(state, context.dmChannelId());
  auto dm = co_await std::move(get_call);
  if (!dm) co_return failure(dm.error());
  co_return engine_dms::to_json(*dm);
}

asio::awaitable<Reply> list_dm_channels(args::list_dm_channels context) {
  auto state = context.managed<core::AppState>();
  auto list_call = engine_dms::list_dm_channels(state, context.userId());
  auto dms = co_await std::move(list_call);
  if (!dms) co_return failure(dms.error());
  co_return engine_dms::to_json(*dms);
}

asio::awaitable<Reply> list_dm_requests(args::list_dm_requests context) {
  auto state = context.managed<core::AppState>();
  auto list_call = engine_dms::list_dm_requests(state, context.userId());
  auto dms = co_await std::move(list_call);
  if (!dms) co_return failure(dms.error());
  co_return engine_dms::to_json(*dms);
}

asio::awaitable<Reply> block_user(args::block_user context) {
  auto state = context.managed<core::AppState>();
  // The order carries the meaning: first the user who blocks, then the one being blocked.
  // unblock_user passes the pair the same way round.
  auto block_call = engine_dms::block_user(state, context.blockerId(), context.blockedId());
  co_return command_result_to_invoke(co_await std::move(block_call));
}

asio::awaitable<Reply> unblock_user(args::unblock_user context) {
  auto state = context.managed<core::AppState>();
  auto unblock_call = engine_dms::unblock_user(state, context.blockerId(), context.blockedId());
  co_return command_result_to_invoke(co_await std::move(unblock_call));
}

asio::awaitable<Reply> list_blocked_users(args::list_blocked_users context) {
  auto state = context.managed<core::AppState>();
  auto list_call = engine_dms::list_blocked_users(state, context.userId());
  auto blocks = co_await std::move(list_call);
  if (!blocks) co_return failure(blocks.error());
  // Starting from an explicit array makes a user with no blocks answer [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& entry : *blocks) out.push_back(engine_dms::blocked_user_json(entry));
  co_return out;
}

asio::awaitable<Reply> report_user(args::report_user context) {
  auto state = context.managed<core::AppState>();
  // The wish to block as well goes along as an argument of this one call, so the report and the
  // block share a single result, and block_user is not called separately from here.
  auto report_call = engine_dms::report_user(state, context.reportedId(), context.reason(), context.conversationId(),
                                             context.messageId(), context.alsoBlock());
  co_return command_result_to_invoke(co_await std::move(report_call));
}

}  // namespace venlox::commands::dms
