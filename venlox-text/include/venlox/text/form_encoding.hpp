#pragma once
// The query text of an address read as application/x-www-form-urlencoded pairs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace venlox::text {

// "+" is a blank, "%XX" the byte XX, anything else itself (a "%" without two hex digits
// too); the bytes are then read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view text);

// The "&"-separated pairs of a query in order, each split at its first "=" (none: an empty
// value) and decoded; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace venlox::text
