#include "venlox/engine/mls/account_key_check.hpp"

namespace venlox::engine::mls {

core::asio::awaitable<core::CoreResult<void>> batch_check_and_pin_account_keys(std::shared_ptr<core::AppState>,
                                                                               std::vector<std::string>) {
  co_return std::unexpected(
      core::CoreError::message("batch_check_and_pin_account_keys: not available in this build yet"));
}

}  // namespace venlox::engine::mls
