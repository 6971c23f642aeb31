/*
 * Chooses the capture backend in two stages: the environment variables can settle on X11 at once,
 * and otherwise the portal check decides between the portal and no support. The session bus is not
 * contacted when the variables suffice. Nothing is cached, so each probe reads the environment
 * again.
 */
#include "probe.hpp"

#include "log.hpp"
#include "portal.hpp"
#include "venlox/text/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdlib>

namespace venlox::capture_helper {

namespace {

// A variable set to nothing comes back as an empty string, not as none.
std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// Full Unicode lower-casing ("X11" and any other script alike).
std::string lower(const std::string& text) {
  // The root locale keeps the result independent of the user's language; Turkish rules would lower
  // "I" differently.
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

SessionEnvironment read_session_environment() {
  return {utf8_variable("XDG_SESSION_TYPE"), utf8_variable("WAYLAND_DISPLAY"), utf8_variable("DISPLAY")};
}

bool environment_picks_x11(const SessionEnvironment& env) {
  std::string type = env.session_type ? lower(*env.session_type) : std::string();
  if (type == "x11") return true;
  // With no type, DISPLAY alone picks X11, but not beside a WAYLAND_DISPLAY. A type such as "tty"
  // leaves it to the portal.
  return type.empty() && !present(env.wayland_display) && present(env.x11_display);
}

boost::asio::awaitable<SessionBackend> probe_backend() {
  if (environment_picks_x11(read_session_environment())) {
    log_line("[capture] probe: X11 session -> X11 backend");
    co_return SessionBackend::X11;
  }
  if (auto portal = co_await check_screencast_portal(); !portal) {
    // The step changes only the log line; both failures end as Unsupported.
    if (portal.error().step == PortalCheckStep::Proxy)
      log_line("[capture] ScreenCast proxy construction failed: {}", portal.error().text);
    else
      log_line("[capture] ScreenCast available_source_types failed: {}", portal.error().text);
    log_line("[capture] probe: Wayland but no ScreenCast portal backend -> Unsupported");
    co_return SessionBackend::Unsupported;
  }
  log_line("[capture] probe: Wayland + ScreenCast portal -> Portal backend");
  co_return SessionBackend::Portal;
}

}  // namespace venlox::capture_helper
