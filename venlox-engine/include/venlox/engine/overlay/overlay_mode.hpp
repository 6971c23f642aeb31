#pragma once
// Whether the program's own HTTP traffic goes direct or through the relay overlay, and the
// one way to change it: `apply_overlay_mode`, from the boot apply and from the command. The
// running overlay is the route in the session's overlay slot (venlox/core/overlay_route.hpp).
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::overlay {

namespace asio = boost::asio;

// The mode texts are read by core::parse_overlay_mode (venlox/core/overlay_route.hpp).

// Nothing when `requested` is already running; a start from off; a stop to off; a swap of
// prefer and strict writes only the running route's mode.
asio::awaitable<core::CoreResult<void>> apply_overlay_mode(std::shared_ptr<core::AppState> state,
                                                           core::OverlayMode requested);

// The command bodies' engine calls.
asio::awaitable<core::CoreResult<void>> set_overlay_mode(std::shared_ptr<core::AppState> state, std::string mode);
// The running overlay's mode name ("off" after a failed start).
std::string get_overlay_mode(core::AppState& state);
// Where the running overlay's traffic went, as the Network privacy page shows it:
//   {"mode", "relays": "configured" | "none", "circuit": null (none asked for yet) | "up" |
//    "down", "reason": why no relay can be used, or the last failed circuit's reason, else
//    null, "circuits_opened", "went_direct" (prefer connections that went direct),
//    "went_direct_reason" (null when none did)}.
nlohmann::ordered_json get_overlay_status(core::AppState& state);

}  // namespace venlox::engine::overlay
