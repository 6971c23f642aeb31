#include "venlox/core/ds/current_device.hpp"

#include "venlox/core/accounts_index.hpp"

namespace venlox::core {

asio::awaitable<bool> is_current_device_revoked(std::shared_ptr<AppState> state) {
  const auto device_id = co_await state->ds().device_id.get();
  if (!device_id) co_return false;
  auto index = load_accounts_index(state->paths());
  if (!index || !index->last_active_user) co_return false;
  co_return is_device_revoked(*state, *index->last_active_user, *device_id);
}

}  // namespace venlox::core
