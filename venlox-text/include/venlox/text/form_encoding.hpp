#pragma once
// Undoing the percent-escapes of addresses, and a query read as application/x-www-form-urlencoded pairs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace venlox::text {

// "%XX" (either case of hex digit) becomes the byte XX; anything else, a "%" without two hex
// digits after it included, stays itself. The result is bytes, not checked as UTF-8.
std::string percent_decode(std::string_view text);

// "+" is a blank, "%XX" the byte XX, anything else itself (a "%" without two hex digits
// too); the bytes are then read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view text);

// The "&"-separated pairs of a query in order, each split at its first "=" (none: an empty
// value) and decoded; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace venlox::text
