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

struct OverlayRoute {
  std::string local_addr;      // "127.0.0.1:<port>" of the shim's listener
  OverlayModeCell mode_cell;   // shared with the shim, which reads it once per connection
  // Swaps prefer and strict: writes the cell, and on strict has the shim end the direct
  // connections prefer opened, which would otherwise go on carrying requests.
  std::function<void(OverlayMode)> switch_mode;
  std::shared_ptr<void> shim;  // the last release stops the shim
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

}  // namespace venlox::core
