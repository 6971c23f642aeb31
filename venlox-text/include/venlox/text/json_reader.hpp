#pragma once
// The strict JSON reader: the pieces of the text (white space, strings, numbers, the literals)
// and, built on them, the reader of one whole document into a Document (json_document.hpp).
//
// A fault says what is wrong and where: `at` is the offset of the byte being looked at when it
// was found (the text's size at its end), `from` where the construct it belongs to began. The
// readers built on this one word their errors themselves and place them relative to those two
// offsets, so each keeps the texts its callers and peers know.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "venlox/text/json_document.hpp"

namespace venlox::text::json {

enum class FaultKind : std::uint8_t {
  too_large,                   // the text is longer than 32-bit offsets reach
  trailing_characters,         // at: the first byte after the document's value
  expected_value,              // at: a byte that begins no value
  end_before_value,            // the end, where a value was due (the document, after `:`, after an array's `,`)
  literal_cut_short,           // the end inside `true`, `false` or `null`; from: the literal's first byte
  bad_literal,                 // at: the byte that differs; from: the literal's first byte
  too_deep,                    // at: the first byte of a value nested beyond the limit
  end_after_array_start,       // the end after `[`
  end_after_array_item,        // the end after an array's item
  array_expects_comma_or_end,  // at: what follows an item instead
  array_trailing_comma,        // at: the `]` after a `,`
  end_in_object,               // the end after `{` or after an entry's value
  end_after_object_comma,      // the end after an object's `,`
  end_after_key,               // the end where an entry's `:` was due
  key_not_string,              // at: what stands where a key was due
  expected_colon,              // at: what follows a key instead of `:`
  object_expects_comma_or_end, // at: what follows an entry instead
  object_trailing_comma,       // at: the `}` after a `,`
  end_in_string,               // the end inside a string or right after its `\`
  control_character,           // at: an unescaped byte below 0x20 inside a string
  invalid_escape,              // at: the byte after `\` that names no escape
  hex_cut_short,               // at: where fewer than four bytes are left for a `\u` escape's digits
  bad_hex_digit,               // at: a `\u` escape's byte that is no hex digit
  lone_low_surrogate,          // at: just past a `\u` escape of U+DC00 to U+DFFF
  low_half_cut_short,          // the end where the `\u` of a surrogate pair's low half was due; from: there
  missing_low_half,            // at: the byte where the `\u` of the low half differs; from: where it was due
  low_half_hex_cut_short,      // as hex_cut_short, in the low half
  low_half_bad_hex_digit,      // as bad_hex_digit, in the low half
  not_low_surrogate,           // at: just past a low half that is not U+DC00 to U+DFFF
  invalid_utf8,                // at: the ill-formed sequence, or the closing quote when checked there
  end_after_minus,             // the end right after a number's `-`
  number_cut_short,            // the end where a digit was due after `.`, `e` or the exponent's sign
  missing_digit,               // at: a byte where a digit was due (after `-`, `.`, `e` or the exponent's sign)
  leading_zero,                // at: a digit after a leading `0`
  number_out_of_range,         // at: just past a number too large for a double
};

struct Fault {
  FaultKind kind = FaultKind::expected_value;
  std::size_t at = 0;
  std::size_t from = 0;
  friend bool operator==(const Fault&, const Fault&) = default;
};

// ---- the pieces ----

// The offset of the first byte at or after `at` that is not JSON white space.
[[gnu::always_inline]] inline std::size_t skip_space(std::string_view text, std::size_t at);

// When a string's bytes are checked for well-formed UTF-8.
enum class Utf8Check : std::uint8_t {
  as_read,           // each sequence as it is met: the first ill-formed one is the fault
  at_closing_quote,  // the decoded string once it is closed: every other fault of the string comes first
  none,              // bytes pass as they are
};

// Decodes the string whose opening quote is at text[at], appending its bytes to `out`; the
// offset just past its closing quote.
std::expected<std::size_t, Fault> scan_string(std::string_view text, std::size_t at, std::string& out,
                                              Utf8Check check);

// `true`, `false` or `null` at text[at]: the offset just past it.
std::expected<std::size_t, Fault> scan_literal(std::string_view text, std::size_t at, std::string_view word);

// What a number literal holds.
struct Number {
  std::size_t begin = 0;
  std::size_t end = 0;  // just past the literal
  bool negative = false;
  bool integral = true;         // neither a fraction nor an exponent
  bool overflowed = false;      // more integer digits than 64 bits hold
  std::uint64_t magnitude = 0;  // the integer digits' value, when they did not overflow
  bool has_exponent = false;
  bool negative_exponent = false;
};

// The number at text[at] (a `-` or a digit), into `n`. With `leading_zero_ends_number` a digit
// after a leading zero is no fault of the number: the number ends at the zero.
[[gnu::always_inline]] inline std::expected<void, Fault> scan_number(std::string_view text, std::size_t at,
                                                                    bool leading_zero_ends_number, Number& n);

// The double nearest to a number literal; outside a double's range it is infinite or zero (with
// the literal's sign) and `out_of_range` is set.
struct DoubleValue {
  double value = 0;
  bool out_of_range = false;
};
DoubleValue to_double(std::string_view literal);

// ---- whole documents ----

// How deep values may nest: a value that begins inside more than `most_enclosing` open arrays
// and objects is refused; with `containers_only` only an array or object is checked.
struct Nesting {
  std::size_t most_enclosing = 126;
  bool containers_only = true;
};

struct Rules {
  Nesting nesting;
  Utf8Check utf8 = Utf8Check::at_closing_quote;
  bool leading_zero_ends_number = false;
  // A number outside a double's range is refused, unless it is taken for a tiny one (its
  // exponent is negative, or it has none and its integer part is zero): that reads as zero
  // either way.
  bool refuse_out_of_range = true;
};

// Exactly one value, with white space around it and nothing else.
std::expected<Document, Fault> parse(std::string_view text, const Rules& rules);

// Where an offset lies: the line from 1, and the bytes before it on its line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};
Position position_of(std::string_view text, std::size_t offset);

// ---- definitions ----
// White space and numbers are defined here and always inlined into the readers that call them
// for every element: a stored byte string is thousands of numbers. A number is written into the
// caller's record rather than returned inside a std::expected, which the compiler cannot keep
// in registers: returned, it made reading a stored leaf node 1.3 to 1.4 times as slow.

namespace json_detail {
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline std::unexpected<Fault> fault(FaultKind kind, std::size_t at, std::size_t from) {
  return std::unexpected(Fault{kind, at, from});
}
}  // namespace json_detail

[[gnu::always_inline]] inline std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
  return at;
}

[[gnu::always_inline]] inline std::expected<void, Fault> scan_number(std::string_view text, std::size_t at,
                                                                    bool leading_zero_ends_number, Number& n) {
  using json_detail::fault;
  using json_detail::is_digit;
  n = Number{};
  n.begin = at;
  std::size_t i = at;
  const auto digit_at = [&](std::size_t k) { return k < text.size() && is_digit(text[k]); };
  // The digits due after `.`, `e` or the exponent's sign.
  const auto digits = [&]() -> std::expected<void, Fault> {
    if (i >= text.size()) return fault(FaultKind::number_cut_short, text.size(), at);
    if (!is_digit(text[i])) return fault(FaultKind::missing_digit, i, at);
    while (digit_at(i)) ++i;
    return {};
  };
  if (text[i] == '-') {
    n.negative = true;
    ++i;
    if (i >= text.size()) return fault(FaultKind::end_after_minus, text.size(), at);
  }
  const char lead = text[i];
  if (lead == '0') {
    ++i;
    if (digit_at(i) && !leading_zero_ends_number) return fault(FaultKind::leading_zero, i, at);
  } else if (lead >= '1' && lead <= '9') {
    for (; digit_at(i); ++i) {
      const auto d = static_cast<std::uint64_t>(text[i] - '0');
      if (!n.overflowed && n.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) n.overflowed = true;
      if (!n.overflowed) n.magnitude = n.magnitude * 10 + d;
    }
  } else {
    return fault(FaultKind::missing_digit, i, at);
  }
  if (i < text.size() && text[i] == '.') {
    n.integral = false;
    ++i;
    if (auto r = digits(); !r) return std::unexpected(r.error());
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    n.integral = false;
    n.has_exponent = true;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) n.negative_exponent = text[i++] == '-';
    if (auto r = digits(); !r) return std::unexpected(r.error());
  }
  n.end = i;
  return {};
}

}  // namespace venlox::text::json
