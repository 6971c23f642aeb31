#include "venlox/core/ds/ds_gates.hpp"

namespace venlox::core {

asio::awaitable<CoreResult<void>> pass_ds_gates(std::shared_ptr<AppState>) { co_return CoreResult<void>{}; }

bool accept_upgrade_required(AppState&, std::string_view, std::string_view) { return false; }

}  // namespace venlox::core
