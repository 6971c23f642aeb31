#pragma once
// Percent-escaping a text for an address and undoing it, and a query read as
// application/x-www-form-urlencoded pairs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace venlox::text {

// Every byte but the unreserved ones (ASCII letters, digits, "-", "_", ".", "~") and those in
// `also_kept` becomes "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view also_kept = {});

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
