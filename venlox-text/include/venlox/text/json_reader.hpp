#pragma once
// The strict JSON reader: the pieces of the text (white space, strings, numbers, the literals)
// and, built on them, the reader of one whole document into a flat tree that keeps every object
// entry in order, duplicates included, and where each value, key and entry began and ended.
//
// A fault says what is wrong and where: `at` is the offset of the byte being looked at when it
// was found (the text's size at its end), `from` where the construct it belongs to began. The
// readers built on this one word their errors themselves and place them relative to those two
// offsets, so each keeps the texts its callers and peers know.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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
std::size_t skip_space(std::string_view text, std::size_t at);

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

// The number at text[at] (a `-` or a digit). With `leading_zero_ends_number` a digit after a
// leading zero is no fault of the number: the number ends at the zero.
std::expected<Number, Fault> scan_number(std::string_view text, std::size_t at, bool leading_zero_ends_number);

// The double nearest to a number literal; outside a double's range it is infinite or zero (with
// the literal's sign) and `out_of_range` is set.
struct DoubleValue {
  double value = 0;
  bool out_of_range = false;
};
DoubleValue to_double(std::string_view literal);

// ---- whole documents ----

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

struct Node {
  Kind kind = Kind::null;
  std::uint32_t begin = 0;  // offset of the first byte
  std::uint32_t end = 0;    // offset just past the last byte
  std::uint32_t first = 0;  // string: pool offset; array: items offset; object: entries offset
  std::uint32_t count = 0;  // string: byte length; array/object: number of children
  union {
    bool boolean;
    std::uint64_t u64;
    std::int64_t i64;
    double f64;
  } number{.u64 = 0};
};

struct Entry {
  std::uint32_t key_first = 0;  // into the string pool
  std::uint32_t key_size = 0;
  std::uint32_t key_end = 0;    // offset just past the key's closing quote
  std::uint32_t value = 0;      // node index
  std::uint32_t key_begin = 0;  // offset of the key's opening quote
};

// Nodes in document order, the root first. Integers that fit stay integers (unsigned, or
// signed when negative); `-0`, fractions, exponents and larger integers are doubles.
struct Document {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> items;
  std::vector<Entry> entries;
  std::string pool;  // decoded string bytes
};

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
  // Numbers beyond a double's range are refused; those below it read as zero either way.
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

}  // namespace venlox::text::json
