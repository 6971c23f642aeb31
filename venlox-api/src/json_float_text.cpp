/*
 * Writes doubles as decimal text from their shortest round-trip digits. Both public functions take
 * digits and point from shortest_decimal and add the sign themselves; they differ in when they
 * leave plain notation.
 */
#include "json_float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace venlox::api::json_detail {
namespace {

// The shortest round-trip digits of |value| and the position of the decimal
// point relative to them: value = 0.<digits> * 10^point.
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal shortest_decimal(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  Decimal d;
  for (const char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  // 1500 prints as 1.5e+03, which gives digits "15" and point 4; the added 1 moves the point in
  // front of the first digit.
  d.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  return d;
}

std::string plain(const Decimal& d) {
  const int length = static_cast<int>(d.digits.size());
  // With digits "15", point 4 gives "1500", point 1 gives "1.5" and point -2 gives "0.0015".
  if (d.point >= length) return d.digits + std::string(static_cast<std::size_t>(d.point - length), '0');
  if (d.point > 0) return d.digits.substr(0, static_cast<std::size_t>(d.point)) + "." + d.digits.substr(static_cast<std::size_t>(d.point));
  return "0." + std::string(static_cast<std::size_t>(-d.point), '0') + d.digits;
}

}  // namespace

std::string json_float_text(double value) {
  const Decimal d = shortest_decimal(value);
  const std::string sign = std::signbit(value) ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  // 1e15 has point 16 and is written out in full; 1e16 has point 17 and falls through to the
  // exponent form.
  if (d.point >= length && d.point <= 16) return sign + plain(d) + ".0";
  if (d.point > -5 && d.point <= 16) return sign + plain(d);
  std::string mantissa = d.digits.substr(0, 1);
  if (length > 1) mantissa += "." + d.digits.substr(1);
  return sign + mantissa + "e" + std::to_string(d.point - 1);
}

std::string float_message_text(double value) {
  // Handled first, because shortest_decimal relies on finding an exponent in the printed text.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = (std::signbit(value) ? "-" : "") + plain(shortest_decimal(value));
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace venlox::api::json_detail
