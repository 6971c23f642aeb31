/*
 * Runs the checks that precede a DS request and records an answer that demands a newer build.
 */
#include "venlox/core/ds/ds_gates.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/server/client_policy.hpp"
#include "venlox/core/server/identity.hpp"

namespace venlox::core {

asio::awaitable<CoreResult<void>> pass_ds_gates(std::shared_ptr<AppState> state) {
  // The block check comes first, so a blocked client returns before endpoint resolution starts.
  if (auto open = ensure_not_blocked(*state); !open) co_return std::unexpected(std::move(open.error()));
  co_return co_await resolve_ds_endpoint(state->process(), state->paths());
}

bool accept_upgrade_required(AppState& state, std::string_view path, std::string_view body) {
  auto status = record_upgrade_required(state, body);
  // Nothing was recorded from this body; screen_ds_response then reports an ordinary 426 error.
  if (!status) return false;
  diag_logf("[ds] {}: the DS requires a newer build (minimum {})", path, status->minimum.value_or("unknown"));
  return true;
}

}  // namespace venlox::core
