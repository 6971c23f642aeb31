// Commands that read what the delivery service told this process about the device.
#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/ds/current_device.hpp"

namespace venlox::commands::shell {

boost::asio::awaitable<Reply> is_current_device_revoked(args::is_current_device_revoked context) {
  auto state = context.managed<core::AppState>();
  const bool revoked = co_await core::is_current_device_revoked(state);
  co_return ordered_json(revoked);
}

}  // namespace venlox::commands::shell
