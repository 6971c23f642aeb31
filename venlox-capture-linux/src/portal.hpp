#pragma once
// The desktop portal's screen cast: whether the desktop offers one, and the dialogue that
// shows the desktop's own picker and yields one PipeWire node with a connection reaching it.
#include "unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace venlox::capture_helper {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";

struct PortalStream {
  std::uint32_t node_id = 0;
  UniqueFd pipewire_fd;
};

struct PortalCancelled {};
struct PortalFailed {
  std::string text;
};

using PortalOutcome = std::variant<PortalStream, PortalCancelled, PortalFailed>;

// Where the portal check failed: no session bus to build the proxy on, or a portal that cannot
// tell which sources it offers (none on the bus, or an answer outside the known source types).
enum class PortalCheckStep { Proxy, SourceTypes };
struct PortalCheckFailure {
  PortalCheckStep step;
  std::string text;  // the bus client's description
};

// Whether the desktop offers a ScreenCast portal: its AvailableSourceTypes can be read. The
// value itself is not looked at beyond its bits; even an empty set counts.
boost::asio::awaitable<std::expected<void, PortalCheckFailure>> check_screencast_portal();

// Waits as long as the user keeps the picker open.
boost::asio::awaitable<PortalOutcome> open_portal();

// The request object a portal call with `token` answers on, predicted from the caller's unique
// bus name (":1.42" → "1_42").
std::string request_path(std::string_view unique_name, std::string_view token);

}  // namespace venlox::capture_helper
