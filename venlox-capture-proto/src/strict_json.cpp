#include "strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "venlox/text/json_reader.hpp"

namespace venlox::capture::json {

std::string at(std::string_view text, Position where) {
  return fmt::format("{} at line {}, column {}", text, where.line, where.column + 1);
}

namespace {

namespace tj = text::json;

// Deeper nesting than any record needs is refused before it can exhaust the stack: no value
// inside more than 64 arrays and objects.
constexpr tj::Rules kRules{.nesting = {.most_enclosing = 64, .containers_only = false},
                           .utf8 = tj::Utf8Check::as_read,
                           .leading_zero_ends_number = true,
                           .refuse_out_of_range = false};

// Line and column of offsets into one text.
class Lines {
 public:
  explicit Lines(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') newlines_.push_back(i);
  }
  Position of(std::size_t offset) const {
    const auto before = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
    const auto line = static_cast<std::size_t>(before - newlines_.begin());
    return {line + 1, line == 0 ? offset : offset - newlines_[line - 1] - 1};
  }

 private:
  std::vector<std::size_t> newlines_;
};

struct Worded {
  std::string_view text;
  std::size_t offset;
};

Worded worded(const tj::Fault& f) {
  using K = tj::FaultKind;
  switch (f.kind) {
    case K::too_large: return {"JSON text too large", 0};
    case K::trailing_characters: return {"trailing characters after the JSON value", f.at};
    case K::expected_value:
    case K::array_trailing_comma: return {"expected a JSON value", f.at};
    case K::literal_cut_short:
    case K::bad_literal: return {"expected a JSON value", f.from};
    case K::end_before_value:
    case K::end_after_array_start: return {"end of input while expecting a JSON value", f.at};
    case K::too_deep: return {"JSON nested too deeply", f.at};
    case K::end_after_array_item: return {"end of input inside an array", f.at};
    case K::array_expects_comma_or_end: return {"expected `,` or `]` in an array", f.at};
    case K::end_in_object:
    case K::end_after_object_comma: return {"end of input inside an object", f.at};
    case K::end_after_key:
    case K::expected_colon: return {"expected `:` after an object key", f.at};
    case K::key_not_string:
    case K::object_trailing_comma: return {"expected a quoted key", f.at};
    case K::object_expects_comma_or_end: return {"expected `,` or `}` in an object", f.at};
    case K::end_in_string: return {"end of input inside a string", f.at};
    case K::control_character: return {"control character inside a string", f.at};
    case K::invalid_escape: return {"invalid escape in a string", f.at + 1};
    case K::hex_cut_short:
    case K::low_half_hex_cut_short: return {"end of input inside a \\u escape", f.at};
    case K::bad_hex_digit:
    case K::low_half_bad_hex_digit: return {"invalid \\u escape", f.at};
    case K::lone_low_surrogate: return {"lone low surrogate in a \\u escape", f.at};
    case K::low_half_cut_short:
    case K::missing_low_half: return {"high surrogate without its low half", f.from};
    case K::not_low_surrogate: return {"high surrogate without its low half", f.at};
    case K::invalid_utf8: return {"invalid UTF-8 inside a string", f.at};
    case K::end_after_minus: return {"end of input inside a number", f.at};
    case K::number_cut_short:
    case K::missing_digit:
    case K::leading_zero:
    case K::number_out_of_range: return {"invalid number", f.at};
  }
  return {"expected a JSON value", f.at};
}

Value value_of(const tj::Document& doc, std::uint32_t index, std::string_view input, const Lines& lines) {
  const tj::Node& node = doc.nodes[index];
  Value value;
  value.start = lines.of(node.begin);
  switch (node.kind) {
    case tj::Kind::null: break;
    case tj::Kind::boolean:
      value.kind = Value::Kind::Bool;
      value.boolean = node.number.boolean;
      break;
    case tj::Kind::unsigned_integer:
    case tj::Kind::signed_integer:
    case tj::Kind::floating:
      value.kind = Value::Kind::Number;
      value.text = std::string(input.substr(node.begin, node.end - node.begin));
      break;
    case tj::Kind::string:
      value.kind = Value::Kind::String;
      value.text = doc.pool.substr(node.first, node.count);
      break;
    case tj::Kind::array:
      value.kind = Value::Kind::Array;
      for (std::uint32_t i = 0; i < node.count; ++i)
        value.items.push_back(value_of(doc, doc.items[node.first + i], input, lines));
      break;
    case tj::Kind::object:
      value.kind = Value::Kind::Object;
      for (std::uint32_t i = 0; i < node.count; ++i) {
        const tj::Entry& entry = doc.entries[node.first + i];
        Member member;
        member.key = doc.pool.substr(entry.key_first, entry.key_size);
        member.key_at = lines.of(entry.key_begin);
        member.value.push_back(value_of(doc, entry.value, input, lines));
        value.members.push_back(std::move(member));
      }
      break;
  }
  // An array or object ends at its closing bracket, any other value just past its last byte.
  const bool container = node.kind == tj::Kind::array || node.kind == tj::Kind::object;
  value.end = lines.of(container ? node.end - 1 : node.end);
  return value;
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view input) {
  const Lines lines(input);
  auto doc = tj::parse(input, kRules);
  if (!doc) {
    const Worded w = worded(doc.error());
    return std::unexpected(at(w.text, lines.of(w.offset)));
  }
  return value_of(*doc, 0, input, lines);
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number:
      return value.text.find_first_of(".eE") == std::string::npos ? fmt::format("integer `{}`", value.text)
                                                                   : fmt::format("floating point `{}`", value.text);
    case Value::Kind::String: return fmt::format("string \"{}\"", value.text);
    case Value::Kind::Array: return "an array";
    case Value::Kind::Object: return "an object";
  }
  return "a value";
}

namespace {
std::unexpected<std::string> wrong_type(const Value& value, std::string_view field, std::string_view expected) {
  return std::unexpected(at(fmt::format("field `{}`: found {}, expected {}", field, describe(value), expected), value.start));
}
}  // namespace

std::expected<std::uint32_t, std::string> as_u32(const Value& value, std::string_view field) {
  if (value.kind != Value::Kind::Number || value.text.find_first_of(".eE-") != std::string::npos)
    return wrong_type(value, field, "u32");
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), number);
  if (ec != std::errc{} || end != value.text.data() + value.text.size()) return wrong_type(value, field, "u32");
  return number;
}

std::expected<bool, std::string> as_bool(const Value& value, std::string_view field) {
  if (value.kind != Value::Kind::Bool) return wrong_type(value, field, "a boolean");
  return value.boolean;
}

std::expected<std::string, std::string> as_string(const Value& value, std::string_view field) {
  if (value.kind != Value::Kind::String) return wrong_type(value, field, "a string");
  return value.text;
}

}  // namespace venlox::capture::json
