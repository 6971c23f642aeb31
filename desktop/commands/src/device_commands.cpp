// Whether the delivery service removed this device from the account.
#include "venlox/commands/shell_commands.hpp"
#include "venlox/engine/account/devices.hpp"

namespace venlox::commands::shell {

boost::asio::awaitable<Reply> is_current_device_revoked(args::is_current_device_revoked context) {
  auto state = context.managed<core::AppState>();
  auto check_call = engine::is_current_device_revoked(state);
  const bool revoked = co_await std::move(check_call);
  co_return ordered_json(revoked);
}

}  // namespace venlox::commands::shell
