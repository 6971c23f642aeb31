#pragma once
// How the program's own HTTP traffic leaves this machine while the overlay runs: the local
// SOCKS proxy's address, the mode the proxy applies, and what keeps the proxy alive. The
// session's slot holds one reference; every request that reads the route holds another
// until it is done, so switching the overlay off never cuts a request in flight.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/config.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core {

// One byte, read and written whole: 1 prefer, 2 strict while a route exists.
using OverlayModeCell = std::shared_ptr<std::atomic<std::uint8_t>>;

// What the running overlay has learnt about its relays: whether any can ever be used, how the
// last circuit it tried to open ended, and how often prefer went direct for want of one. The
// send path reads it to refuse a strict send at once instead of retrying for a minute, and the
// window reads it to say where the traffic went.
struct OverlayCircuitReport {
  std::optional<std::string> unusable;  // why no relay can be used while this route runs
  std::optional<bool> circuit_up;       // none before the first circuit was asked for
  std::string last_failure;             // the last failed circuit's reason
  std::uint64_t circuits_opened = 0;
  std::uint64_t went_direct = 0;        // prefer connections that went direct: no circuit opened
  std::string went_direct_reason;       // the reason of the last of them
};

class OverlayCircuitHealth {
 public:
  explicit OverlayCircuitHealth(std::optional<std::string> unusable = std::nullopt);
  void circuit_opened();
  // `went_direct`: prefer, which then connects direct.
  void circuit_failed(std::string reason, bool went_direct);
  OverlayCircuitReport report() const;

 private:
  mutable std::mutex mutex_;
  OverlayCircuitReport report_;
};

// The reason the overlay gives when no relay directory is configured and no relay is named.
inline constexpr std::string_view kNoRelayDirectoryConfigured = "no relay directory is configured";

struct OverlayRoute {
  std::string local_addr;      // "127.0.0.1:<port>" of the shim's listener
  OverlayModeCell mode_cell;   // shared with the shim, which reads it once per connection
  // Swaps prefer and strict: writes the cell, and on strict has the shim end the direct
  // connections prefer opened, which would otherwise go on carrying requests.
  std::function<void(OverlayMode)> switch_mode;
  std::shared_ptr<void> shim;  // the last release stops the shim
  std::shared_ptr<OverlayCircuitHealth> health;  // none: nothing is reported
};
using SharedOverlayRoute = std::shared_ptr<const OverlayRoute>;

// The session's overlay slot; empty means "off". Held only to copy, store or take the route.
struct OverlaySlot {
  std::mutex mutex;
  SharedOverlayRoute route;
};

// "off", "prefer", "strict".
std::string_view overlay_mode_text(OverlayMode mode);
// Those texts, trimmed and ASCII case folded, else the Config error
// "invalid overlay mode <text> (expected off | prefer | strict)".
CoreResult<OverlayMode> parse_overlay_mode(std::string_view text);
// The mode a route's cell holds; off for no route or a cell holding anything but 1 or 2.
OverlayMode route_mode(const SharedOverlayRoute& route);
// The route's shim address, sharing the route's lifetime (none without a route): what the
// HTTP callers hand to the shared client.
std::shared_ptr<const std::string> route_address(const SharedOverlayRoute& route);
// What the route's health says so far (empty without a route or a health record).
OverlayCircuitReport route_report(const SharedOverlayRoute& route);
// Why a send must not go out now: the route runs strict and either no relay can be used at
// all, or (`after_attempt`) the circuit the attempt asked for did not open. None otherwise.
// The text names the reason; the message itself stays in the outbox.
std::optional<std::string> strict_send_refusal(const SharedOverlayRoute& route, bool after_attempt);

}  // namespace venlox::core
