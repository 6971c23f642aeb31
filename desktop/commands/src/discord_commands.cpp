#include "venlox/commands/discord_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/discord_bridge/relay_client.hpp"
#include "venlox/engine/discord_bridge/setup_session.hpp"

namespace venlox::commands::discord {

namespace {
namespace asio = boost::asio;
namespace bridge = engine::discord_bridge;
}  // namespace

asio::awaitable<Reply> discord_bridge_available(args::discord_bridge_available context) {
  auto state = context.managed<core::AppState>();
  auto check_call = bridge::discord_bridge_available(state);
  const bool available = co_await std::move(check_call);
  co_return ordered_json(available);
}

asio::awaitable<Reply> discord_bridge_begin(args::discord_bridge_begin context) {
  auto state = context.managed<core::AppState>();
  auto begin_call = bridge::discord_bridge_begin(state, context.groupId(), context.channelId());
  auto view = co_await std::move(begin_call);
  if (!view) co_return failure(view.error());
  co_return std::move(*view);
}

asio::awaitable<Reply> discord_bridge_status(args::discord_bridge_status context) {
  auto state = context.managed<core::AppState>();
  auto status_call = bridge::discord_bridge_status(state, context.groupId());
  auto status = co_await std::move(status_call);
  if (!status) co_return failure(status.error());
  co_return std::move(*status);
}

}  // namespace venlox::commands::discord
