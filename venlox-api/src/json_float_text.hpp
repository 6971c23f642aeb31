#pragma once
// Decimal forms of doubles shared by the JSON writer and the reader's messages.
#include <string>

namespace venlox::api::json_detail {

// The shortest round-trip form as JSON numbers are written: "1.0", "0.001",
// "1e16", "1.5e-7" (plain notation for decimal exponents -5 < e <= 16).
std::string json_float_text(double value);

// The form used inside "floating point `...`" messages: always plain notation,
// with ".0" appended when there is no decimal point ("100000000000000000000.0").
std::string float_message_text(double value);

}  // namespace venlox::api::json_detail
