#include "venlox/commands/discord_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/discord_bridge/bridge_commands.hpp"
#include "venlox/engine/discord_bridge/relay_client.hpp"
#include "venlox/engine/discord_bridge/setup_session.hpp"

namespace venlox::commands::discord {

namespace {
namespace asio = boost::asio;
namespace bridge = engine::discord_bridge;
}  // namespace

asio::awaitable<Reply> discord_bridge_preview(args::discord_bridge_preview context) {
  auto state = context.managed<core::AppState>();
  auto preview_call = bridge::discord_bridge_preview(state, context.groupId());
  auto preview = co_await std::move(preview_call);
  if (!preview) co_return failure(preview.error());
  co_return std::move(*preview);
}

asio::awaitable<Reply> discord_bridge_apply(args::discord_bridge_apply context) {
  auto state = context.managed<core::AppState>();
  // The record's reader ran before this body, so the input reads.
  auto doc = api::json_doc_from_value(context.input());
  auto input = bridge::read_discord_bridge_apply_input(doc.root());
  if (!input) co_return failure(core::CoreError::message(std::move(input.error())));
  auto apply_call = bridge::discord_bridge_apply(state, context.groupId(), std::move(*input));
  auto applied = co_await std::move(apply_call);
  if (!applied) co_return failure(applied.error());
  co_return std::move(*applied);
}

asio::awaitable<Reply> discord_bridge_reset(args::discord_bridge_reset context) {
  auto state = context.managed<core::AppState>();
  auto reset_call = bridge::discord_bridge_reset(state, context.groupId());
  co_return command_result_to_invoke(co_await std::move(reset_call));
}

asio::awaitable<Reply> discord_bridge_unlink(args::discord_bridge_unlink context) {
  auto state = context.managed<core::AppState>();
  auto unlink_call = bridge::discord_bridge_unlink(state, context.groupId());
  co_return command_result_to_invoke(co_await std::move(unlink_call));
}

}  // namespace venlox::commands::discord

namespace venlox::commands {

std::string read_discord_bridge_apply_input_reason(const api::JsonValue& value) {
  auto input = engine::discord_bridge::read_discord_bridge_apply_input(value);
  return input ? std::string() : std::move(input.error());
}

}  // namespace venlox::commands

namespace venlox::commands::discord {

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
