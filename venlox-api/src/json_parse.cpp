// Reading text into a JsonDoc with the strict reader. Every check, and the place each error is
// reported at, follows the Rust reader the server uses, so both ends refuse the same texts with
// the same words: most faults are reported one byte past the byte looked at (that byte
// consumed), those at the end of the text at its end.
#include <algorithm>
#include <utility>

#include "venlox/api/json.hpp"
#include "venlox/text/json_reader.hpp"

namespace venlox::api {
namespace {

using text::json::Fault;
using text::json::FaultKind;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";

// The server reader's limit: no more than 128 arrays and objects open at once, the 128th
// refused; scalars are not counted.
constexpr text::json::Rules kRules{.nesting = {.most_enclosing = 126, .containers_only = true},
                                   .utf8 = text::json::Utf8Check::at_closing_quote,
                                   .leading_zero_ends_number = false,
                                   .refuse_out_of_range = true};

struct Placed {
  std::string_view message;
  std::size_t offset;
};

Placed placed(const Fault& f, std::size_t size) {
  const std::size_t past = std::min(f.at + 1, size);  // the byte looked at, consumed
  switch (f.kind) {
    case FaultKind::too_large: return {"document too large", 0};
    case FaultKind::trailing_characters: return {"trailing characters", past};
    case FaultKind::expected_value: return {"expected value", past};
    case FaultKind::end_before_value:
    case FaultKind::end_after_object_comma:
    case FaultKind::literal_cut_short:
    case FaultKind::end_after_minus:
    case FaultKind::number_cut_short: return {kEofValue, size};
    case FaultKind::bad_literal: return {"expected ident", past};
    case FaultKind::too_deep: return {"recursion limit exceeded", past};
    case FaultKind::end_after_array_start:
    case FaultKind::end_after_array_item: return {kEofList, size};
    case FaultKind::array_expects_comma_or_end: return {"expected `,` or `]`", past};
    case FaultKind::array_trailing_comma:
    case FaultKind::object_trailing_comma: return {"trailing comma", past};
    case FaultKind::end_in_object:
    case FaultKind::end_after_key: return {kEofObject, size};
    case FaultKind::key_not_string: return {"key must be a string", past};
    case FaultKind::expected_colon: return {"expected `:`", past};
    case FaultKind::object_expects_comma_or_end: return {"expected `,` or `}`", past};
    case FaultKind::end_in_string:
    case FaultKind::hex_cut_short:
    case FaultKind::low_half_cut_short:
    case FaultKind::low_half_hex_cut_short: return {kEofString, size};
    case FaultKind::control_character:
      return {"control character (\\u0000-\\u001F) found while parsing a string", past};
    case FaultKind::invalid_escape:
    case FaultKind::bad_hex_digit:
    case FaultKind::low_half_bad_hex_digit: return {kInvalidEscape, past};
    case FaultKind::lone_low_surrogate:
    case FaultKind::not_low_surrogate: return {kLoneSurrogate, f.at};
    case FaultKind::missing_low_half: return {"unexpected end of hex escape", past};
    case FaultKind::invalid_utf8: return {"invalid unicode code point", past};
    case FaultKind::missing_digit:
    case FaultKind::leading_zero: return {kInvalidNumber, past};
    case FaultKind::number_out_of_range: return {"number out of range", f.at};
  }
  return {"invalid JSON", past};
}

}  // namespace

std::expected<JsonDoc, JsonError> parse_json(std::string_view input) {
  auto tree = text::json::parse(input, kRules);
  if (!tree) {
    const Placed p = placed(tree.error(), input.size());
    if (tree.error().kind == FaultKind::too_large) return std::unexpected(JsonError{std::string(p.message)});
    const auto where = text::json::position_of(input, p.offset);
    return std::unexpected(JsonError{std::string(p.message), where.line, where.column});
  }
  JsonDoc doc;
  static_cast<text::json::Document&>(doc) = std::move(*tree);
  doc.source = std::string(input);
  doc.read_from_text = true;
  return doc;
}

std::pair<std::size_t, std::size_t> JsonDoc::position_of(std::uint32_t offset) const {
  const auto p = text::json::position_of(source, offset);
  return {p.line, p.column};
}

}  // namespace venlox::api
