#pragma once
// Starting the overlay: the shim's host list from the program's endpoints, the relay source
// (a directory-fed pool with its refresh task, or the fixed relay list), the shim on a
// loopback port, and the route stored in the session's slot.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/state.hpp"
#include "venlox/engine/overlay/relay_pool.hpp"
#include "venlox/relay/exit.hpp"

namespace venlox::engine::overlay {

// The host of an address: after "://", before the first "/", ":", "?" or "#", lower-cased.
std::string endpoint_host(std::string_view address);
// The API, storage and public media hosts, in that order, without blanks or repeats.
std::vector<std::string> overlay_host_list(const core::AppConfig& config);
// "*", "*.suffix" or a host, optionally ":port" ("*" any port; none 443); else a Never entry.
relay::AllowEntry parse_allow_entry(std::string_view text);
// The fixed list's relays: addresses split at commas and trimmed, one certificate (a file's
// content, else standard base64) for all; none when the certificate is unusable.
std::vector<relay::PoolRelay> fixed_relays(const core::AppConfig& config);

// What a start may take from elsewhere than the session: the program passes nothing.
struct OverlayStartOptions {
  std::shared_ptr<relay::RelayDialer> dialer;  // none: circuits on the session's blocking pool
  std::optional<OverlayClock> clock;
  IdentityBuilder build_identity;
  std::optional<std::chrono::nanoseconds> refresh_spacing;
  std::optional<std::chrono::nanoseconds> dial_timeout;
  // Told the holder of a directory-fed start, so a test can raise its refresh.
  std::function<void(std::shared_ptr<ConnectorHolder>)> on_holder;
};

asio::awaitable<core::CoreResult<void>> start_overlay(std::shared_ptr<core::AppState> state, core::OverlayMode mode,
                                                      OverlayStartOptions options = {});

// The session's start options (tests install theirs before the first start).
void set_overlay_start_options(core::AppState& state, OverlayStartOptions options);

}  // namespace venlox::engine::overlay
