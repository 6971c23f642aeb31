#pragma once
// The Unicode character classes and case mapping that text rules of messages rely on
// (markup delimiters, mentions), the same on every platform the program runs on.
#include <string>
#include <string_view>

namespace venlox::core {

// The Alphabetic property.
bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Full Unicode lower-casing, independent of any locale (a final sigma included).
std::string to_lower_full(std::string_view utf8);

}  // namespace venlox::core
