#pragma once
// Undoing the percent-escapes of URLs and HTML forms.
#include <string>
#include <string_view>

namespace venlox::core {

// "%XX" (either case of hex digit) becomes that byte; anything else, a '%' without two hex
// digits after it included, stays itself. The result is bytes, not checked as UTF-8.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: a '+' is a blank, then as percent_decode.
std::string form_decode(std::string_view text);

}  // namespace venlox::core
