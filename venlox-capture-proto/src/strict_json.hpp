#pragma once
// The capture records' view of a JSON text: the strict reader's tree as values that keep every
// member of an object in the order written, duplicates included, and the line and column of
// every value and key, so the record readers can name a duplicated or missing field and say
// where. Faults are worded as the capture protocol has always worded them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace venlox::capture::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;  // bytes of the line before this one (shown 1-based)
};

// "{text} at line {l}, column {c}".
std::string at(std::string_view text, Position where);

struct Value;

struct Member {
  std::string key;
  Position key_at;
  std::vector<Value> value;  // exactly one element (a vector keeps Value incomplete here)
};

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  Position start;
  Position end;                // just past the value (for an object: its closing brace)
  bool boolean = false;
  std::string text;            // a string's decoded text, or a number's literal as written
  std::vector<Value> items;    // an array's elements
  std::vector<Member> members; // an object's members, as written
};

// Parses one JSON document; white space around it is allowed, anything else after it is not.
std::expected<Value, std::string> parse(std::string_view input);

// How a value reads as an unsigned 32-bit integer, or the fault naming what was expected.
std::expected<std::uint32_t, std::string> as_u32(const Value& value, std::string_view field);
std::expected<bool, std::string> as_bool(const Value& value, std::string_view field);
std::expected<std::string, std::string> as_string(const Value& value, std::string_view field);

// A short description of what a value is, for type faults ("string \"x\"", "integer `-1`").
std::string describe(const Value& value);

}  // namespace venlox::capture::json
