#include "venlox/commands/bot_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/bots/admin.hpp"
#include "venlox/engine/bots/directory.hpp"

namespace venlox::commands::bots {

namespace {
namespace asio = boost::asio;
namespace engine_bots = engine::bots;
}  // namespace

asio::awaitable<Reply> get_bot(args::get_bot context) {
  auto state = context.managed<core::AppState>();
  auto get_call = engine_bots::get_bot(state, context.botUserId());
  auto detail = co_await std::move(get_call);
  if (!detail) co_return failure(detail.error());
  co_return engine_bots::bot_detail_json(*detail);
}

asio::awaitable<Reply> list_group_bots(args::list_group_bots context) {
  auto state = context.managed<core::AppState>();
  auto list_call = engine_bots::list_group_bots(state, context.groupId());
  auto summaries = co_await std::move(list_call);
  if (!summaries) co_return failure(summaries.error());
  co_return engine_bots::bot_summaries_json(*summaries);
}

asio::awaitable<Reply> delete_bot(args::delete_bot context) {
  auto state = context.managed<core::AppState>();
  auto delete_call = engine_bots::delete_bot(state, context.botUserId());
  co_return command_result_to_invoke(co_await std::move(delete_call));
}

asio::awaitable<Reply> revoke_bot_host(args::revoke_bot_host context) {
  auto state = context.managed<core::AppState>();
  auto revoke_call = engine_bots::revoke_bot_host(state, context.botUserId(), context.deviceId());
  co_return command_result_to_invoke(co_await std::move(revoke_call));
}

}  // namespace venlox::commands::bots
