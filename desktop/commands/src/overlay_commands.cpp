/*
 * Sets and reads the overlay mode and status through the engine, using the shared AppState. Only
 * setting the mode awaits anything or can return an error.
 */
#include "venlox/commands/overlay_commands.hpp"

#include "venlox/engine/overlay/overlay_mode.hpp"

namespace venlox::commands::overlay {

namespace asio = boost::asio;

asio::awaitable<Reply> set_overlay_mode(args::set_overlay_mode context) {
  auto state = context.managed<core::AppState>();
  auto applying = engine::overlay::set_overlay_mode(state, std::string(context.mode()));
  // The helper turns both outcomes into a reply, so no separate failure branch is needed here.
  co_return command_result_to_invoke(co_await std::move(applying));
}

asio::awaitable<Reply> get_overlay_mode(args::get_overlay_mode context) {
  auto state = context.managed<core::AppState>();
  // A plain call whose result is wrapped as it is. The status command below returns the engine's
  // value directly.
  co_return ordered_json(engine::overlay::get_overlay_mode(*state));
}

asio::awaitable<Reply> get_overlay_status(args::get_overlay_status context) {
  auto state = context.managed<core::AppState>();
  co_return engine::overlay::get_overlay_status(*state);
}

}  // namespace venlox::commands::overlay
