// The test switch of the PIN's setup costs. The checks that drive whole programs unlock a PIN
// dozens of times a run, and at the setup costs each unlock fills 64 MiB three times over; a
// build with VENLOX_TEST_HOOKS lets them set their PINs up at the costs VENLOX_TEST_PIN_COSTS
// names instead. The record keeps the costs it was made with, so setting up, checking and
// changing the PIN run the same code either way. Other builds hold neither the variable's name
// nor its reading; only the text's parser is in every build.
#include <charconv>
#include <cstdlib>

#include "venlox/engine/pin/setup_costs.hpp"

namespace venlox::engine {

namespace {

std::optional<std::uint32_t> leading_number(std::string_view& text, bool last) {
  const auto end = last ? text.size() : text.find(',');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  std::uint32_t value = 0;
  const auto [at, failed] = std::from_chars(text.data(), text.data() + end, value);
  if (failed != std::errc() || at != text.data() + end) return std::nullopt;
  text.remove_prefix(last ? end : end + 1);
  return value;
}

}  // namespace

std::optional<core::PinCosts> parse_pin_costs(std::string_view text) {
  const auto memory = leading_number(text, false);
  if (!memory) return std::nullopt;
  const auto passes = leading_number(text, false);
  if (!passes) return std::nullopt;
  const auto lanes = leading_number(text, true);
  if (!lanes) return std::nullopt;
  // The record keeps passes and lanes in one byte each; the derivation refuses what is below
  // its minimums.
  if (*passes == 0 || *passes > 255 || *lanes == 0 || *lanes > 255 || *memory < 8 * *lanes) return std::nullopt;
  return core::PinCosts{*memory, *passes, *lanes};
}

core::PinCosts pin_setup_costs() {
#ifdef VENLOX_TEST_HOOKS
  if (const char* named = std::getenv("VENLOX_TEST_PIN_COSTS"); named != nullptr) {
    if (auto costs = parse_pin_costs(named)) return *costs;
  }
#endif
  return core::kPinSetupCosts;
}

}  // namespace venlox::engine
