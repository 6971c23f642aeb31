/*
 * Completes with an error on each call and uses neither argument, so callers must handle the
 * failure.
 */
#include "venlox/engine/mls/owed_receipts.hpp"

namespace venlox::engine::mls {

core::asio::awaitable<core::CoreResult<void>> flush_owed_receipts(std::shared_ptr<core::AppState>, std::string) {
  co_return std::unexpected(core::CoreError::message("receipts are not available in this build yet"));
}

}  // namespace venlox::engine::mls
