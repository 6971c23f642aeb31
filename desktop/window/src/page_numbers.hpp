#pragma once
// Whole numbers the page sends to the shell's own operations (listener ids, an exit code,
// window sizes and positions). The page's numbers are doubles and may be anything JSON can
// carry, far out of range included (and a value built in place may be no finite number at
// all); converting such a value unchecked is undefined, so each is checked against the type
// it becomes.
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace venlox::window {

// The number under `key` as a T (a fraction dropped toward zero); `fallback` when the key is
// absent or null; an error text naming the key otherwise.
template <class T>
std::expected<T, std::string> page_integer(const nlohmann::ordered_json& args, const char* key, T fallback = T{}) {
  using Limits = std::numeric_limits<T>;
  const auto out_of_range = [&] {
    return std::unexpected(fmt::format("\"{}\" must be a whole number from {} to {}", key, Limits::min(), Limits::max()));
  };
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || it->is_null()) return fallback;
  if (it->is_number_unsigned()) {
    const auto value = it->template get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(Limits::max())) return out_of_range();
    return static_cast<T>(value);
  }
  if (it->is_number_integer()) {
    const auto value = it->template get<std::int64_t>();
    if (value < static_cast<std::int64_t>(Limits::min()) || value > static_cast<std::int64_t>(Limits::max()))
      return out_of_range();
    return static_cast<T>(value);
  }
  if (it->is_number_float()) {
    const double value = it->template get<double>();
    if (!std::isfinite(value)) return std::unexpected(fmt::format("\"{}\" must be a finite number", key));
    // T's range is [-2^digits, 2^digits) for a signed type, [0, 2^digits) for an unsigned
    // one; both ends are exact in a double.
    const double whole = std::trunc(value);
    const double top = std::ldexp(1.0, Limits::digits);
    const double bottom = Limits::is_signed ? -top : 0.0;
    if (whole < bottom || whole >= top) return out_of_range();
    return static_cast<T>(whole);
  }
  return std::unexpected(fmt::format("\"{}\" must be a number", key));
}

}  // namespace venlox::window
