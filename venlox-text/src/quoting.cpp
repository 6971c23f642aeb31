#include "venlox/text/quoting.hpp"

#include <array>

namespace venlox::text {

namespace {

constexpr std::array<std::string_view, 0x20> kControlEscapes = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
};

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// An empty result means the byte needs no escape. The views point at string literals, so they stay
// valid.
std::string_view json_escape(unsigned char c) {
  if (c < 0x20) return kControlEscapes[c];
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  return {};
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace venlox::text
