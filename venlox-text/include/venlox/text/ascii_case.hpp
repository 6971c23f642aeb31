#pragma once
// ASCII case rules for the parts of texts that protocols define in ASCII (URL schemes, host
// prefixes), where Unicode case mapping would be wrong.
#include <string>
#include <string_view>

namespace venlox::text {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with its ASCII letters in lower case; every other byte as it was.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `s` begins with `lower_prefix` (written in lower case), ASCII letters of `s`
// compared without case; other bytes must match exactly.
inline bool ascii_starts_with_ignoring_case(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (ascii_lower(s[i]) != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace venlox::text
