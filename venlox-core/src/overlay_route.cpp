/*
 * Answers how sends should use the overlay: its mode, its local address, the state of its circuit,
 * and whether strict mode must hold a message back. A missing route reads as mode off with no
 * address and a blank report, so callers need no null checks of their own.
 */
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
  // Compares against overlay_mode_text, so parsing and printing share one spelling. " Strict " is
  // trimmed and lowered to "strict" and matches on the third try.
  for (const OverlayMode known : {OverlayMode::Off, OverlayMode::Prefer, OverlayMode::Strict}) {
    if (mode == overlay_mode_text(known)) return known;
  }
  return std::unexpected(CoreError::config(fmt::format("invalid overlay mode {} (expected off | prefer | strict)", mode)));
}

OverlayMode route_mode(const SharedOverlayRoute& route) {
  if (!route || !route->mode_cell) return OverlayMode::Off;
  // The cell is loaded on each call, so a changed value applies to routes already handed out.
  // Numbers other than 1 and 2 mean off.
  switch (route->mode_cell->load()) {
    case 1: return OverlayMode::Prefer;
    case 2: return OverlayMode::Strict;
    default: return OverlayMode::Off;
  }
}

std::shared_ptr<const std::string> route_address(const SharedOverlayRoute& route) {
  if (!route) return nullptr;
  // The pointer aims at the address but shares ownership of the route, so holding the address
  // keeps the whole route alive.
  return std::shared_ptr<const std::string>(route, &route->local_addr);
}

OverlayCircuitHealth::OverlayCircuitHealth(std::optional<std::string> unusable) { report_.unusable = std::move(unusable); }

void OverlayCircuitHealth::circuit_opened() {
  std::lock_guard lock(mutex_);
  report_.circuit_up = true;
  ++report_.circuits_opened;
}

void OverlayCircuitHealth::circuit_failed(std::string reason, bool went_direct) {
  std::lock_guard lock(mutex_);
  report_.circuit_up = false;
  if (went_direct) {
    ++report_.went_direct;
    // Copied here because the string is moved into last_failure below.
    report_.went_direct_reason = reason;
  }
  report_.last_failure = std::move(reason);
}

OverlayCircuitReport OverlayCircuitHealth::report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

OverlayCircuitReport route_report(const SharedOverlayRoute& route) {
  if (!route || !route->health) return {};
  return route->health->report();
}

std::optional<std::string> strict_send_refusal(const SharedOverlayRoute& route, bool after_attempt) {
  if (route_mode(route) != OverlayMode::Strict) return std::nullopt;
  const OverlayCircuitReport report = route_report(route);
  std::string reason;
  // An unusable overlay refuses even before an attempt, while a circuit that is down refuses only
  // after one, so the first attempt can still go ahead.
  if (report.unusable) reason = *report.unusable;
  else if (after_attempt && report.circuit_up == false) reason = report.last_failure;
  else return std::nullopt;
  return fmt::format(
      "the overlay is in strict mode and no relay circuit is up, so the message would have to go direct \u2014 it "
      "waits in the outbox instead ({})",
      reason);
}

}  // namespace venlox::core
