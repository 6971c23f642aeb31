#pragma once
// How to capture the screen on this desktop: through the X server, through the desktop
// portal, or not at all.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace venlox::capture_helper {

enum class SessionBackend { X11, Portal, Unsupported };

struct SessionEnvironment {
  std::optional<std::string> session_type;     // XDG_SESSION_TYPE
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
  std::optional<std::string> x11_display;      // DISPLAY
};

// The variables as the probe reads them (unset and not valid UTF-8 both count as absent).
SessionEnvironment read_session_environment();

// True when the variables alone pick the X server; otherwise the portal decides.
bool environment_picks_x11(const SessionEnvironment& env);

// Decides and logs the decision.
boost::asio::awaitable<SessionBackend> probe_backend();

}  // namespace venlox::capture_helper
