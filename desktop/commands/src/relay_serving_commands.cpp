#include "venlox/commands/relay_serving_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/peer/peer_engine.hpp"

namespace venlox::commands {

std::string read_relay_serving_config_reason(const api::JsonValue& value) {
  auto config = engine::peer::read_relay_serving_config(value);
  return config ? std::string() : std::move(config.error());
}

namespace relay_serving {

namespace asio = boost::asio;
namespace peer = engine::peer;

// The run's engine lives in the process context; the session only leads to it, so neither
// command needs a signed-in user.
asio::awaitable<Reply> set_relay_serving(args::set_relay_serving context) {
  auto state = context.managed<core::AppState>();
  // Checked by its reader while the call was decoded.
  const auto doc = api::json_doc_from_value(context.config());
  auto config = peer::read_relay_serving_config(doc.root());
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto applying = peer::apply_relay_serving(peer::ensure_peer_engine(state->process()), *config);
  co_return peer::relay_serving_status_json(co_await std::move(applying));
}

asio::awaitable<Reply> get_relay_serving_status(args::get_relay_serving_status context) {
  auto state = context.managed<core::AppState>();
  auto applying = peer::apply_relay_serving(peer::ensure_peer_engine(state->process()), std::nullopt);
  co_return peer::relay_serving_status_json(co_await std::move(applying));
}

}  // namespace relay_serving
}  // namespace venlox::commands
