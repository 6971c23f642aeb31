#include "venlox/core/overlay_route.hpp"

#include <fmt/format.h>

#include "venlox/text/ascii_case.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

std::string_view overlay_mode_text(OverlayMode mode) {
  switch (mode) {
    case OverlayMode::Prefer: return "prefer";
    case OverlayMode::Strict: return "strict";
    case OverlayMode::Off: break;
  }
  return "off";
}

CoreResult<OverlayMode> parse_overlay_mode(std::string_view text) {
  const std::string mode = text::ascii_lower(text::trim_unicode_white_space(text));
  for (const OverlayMode known : {OverlayMode::Off, OverlayMode::Prefer, OverlayMode::Strict}) {
    if (mode == overlay_mode_text(known)) return known;
  }
  return std::unexpected(CoreError::config(fmt::format("invalid overlay mode {} (expected off | prefer | strict)", mode)));
}

OverlayMode route_mode(const SharedOverlayRoute& route) {
  if (!route || !route->mode_cell) return OverlayMode::Off;
  switch (route->mode_cell->load()) {
    case 1: return OverlayMode::Prefer;
    case 2: return OverlayMode::Strict;
    default: return OverlayMode::Off;
  }
}

std::shared_ptr<const std::string> route_address(const SharedOverlayRoute& route) {
  if (!route) return nullptr;
  return std::shared_ptr<const std::string>(route, &route->local_addr);
}

}  // namespace venlox::core
