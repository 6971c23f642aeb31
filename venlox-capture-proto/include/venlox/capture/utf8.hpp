#pragma once
// One step through UTF-8 text: how long the sequence at the front is and whether it is
// well-formed (no overlong forms, surrogates or code points above U+10FFFF). An ill-formed
// sequence's length is its longest valid-looking prefix (at least 1), the unit a lossy
// decoder replaces with U+FFFD.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace venlox::capture {

struct Utf8Step {
  std::size_t length = 0;
  bool valid = false;
};

inline Utf8Step utf8_step(std::span<const std::uint8_t> in) {
  const std::uint8_t lead = in[0];
  if (lead < 0x80) return {1, true};
  std::size_t length = lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0) return {1, false};
  std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  std::size_t k = 1;
  for (; k < length && k < in.size(); ++k) {
    const std::uint8_t c = in[k];
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
  }
  return {k, k == length};
}

// Each ill-formed sequence becomes U+FFFD.
inline std::string lossy_utf8(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    Utf8Step step = utf8_step(in);
    if (step.valid) out.append(reinterpret_cast<const char*>(in.data()), step.length);
    else out += "\xEF\xBF\xBD";
    in = in.subspan(step.length);
  }
  return out;
}

inline bool valid_utf8(std::string_view text) {
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!rest.empty()) {
    Utf8Step step = utf8_step(rest);
    if (!step.valid) return false;
    rest = rest.subspan(step.length);
  }
  return true;
}

}  // namespace venlox::capture
