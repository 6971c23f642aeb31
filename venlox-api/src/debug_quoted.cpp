#include <fmt/format.h>

#include "venlox/api/codec.hpp"

namespace venlox::api {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass the c < 0x20 test
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

}  // namespace venlox::api
