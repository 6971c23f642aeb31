#pragma once
// The JSON layer every record goes through.
//
// Writing: records are built as nlohmann::ordered_json (insertion order is the
// key order) and written in the compact or the pretty form the rest of the
// system expects (escapes, float forms and indentation as the server writes them).
//
// Reading: parse_json() reads exactly one value into a JsonDoc that keeps every
// object entry in order (duplicates included) and where each value began and
// ended in the text. A JsonReader then reads records from it field by field; the
// first error in text order wins, and its text and position are the ones a
// derived Rust reader over the same text reports ("missing field `id` at line 1
// column 9").
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/api/json_fwd.hpp"
#include "venlox/text/json_document.hpp"

namespace venlox::api {

struct JsonError {
  std::string message;
  std::size_t line = 0;  // 0 when the value was not read from text
  std::size_t column = 0;

  // "<message> at line <L> column <C>", or the message alone without a position.
  std::string text() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// ---- writing ----

// Compact: no white space at all.
[[nodiscard]] std::expected<std::string, JsonError> to_json_text(const ordered_json& value);
// Two-space indentation, "key": value, empty arrays and objects as [] and {}.
[[nodiscard]] std::expected<std::string, JsonError> to_json_text_pretty(const ordered_json& value);

// Pieces of the compact form appended straight to a text, for writers that skip the value
// tree (a declared record written as text, to_wire_text): each writes what to_json_text writes
// for the same value, and a string that is not valid UTF-8 is refused with the same error.
namespace json_text {
[[nodiscard]] std::expected<void, JsonError> append_string(std::string& out, std::string_view s);
void append_integer(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);
void append_double(std::string& out, double value);
[[nodiscard]] std::expected<void, JsonError> append_value(std::string& out, const ordered_json& value);
}  // namespace json_text

// A text that may be absent: the JSON string, or null.
inline ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// ---- parsed documents ----

using JsonKind = text::json::Kind;

class JsonDoc;

// A view of one value inside a JsonDoc (valid while the document lives).
class JsonValue {
 public:
  JsonValue(const JsonDoc& doc, std::uint32_t node) : doc_(&doc), node_(node) {}

  JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::null; }
  bool as_bool() const;
  std::uint64_t as_u64() const;   // unsigned_integer
  std::int64_t as_i64() const;    // signed_integer (always negative)
  double as_f64() const;          // any number
  std::string_view as_string() const;

  std::size_t size() const;                  // items of an array, entries of an object
  JsonValue item(std::size_t i) const;       // array item
  std::string_view key(std::size_t i) const; // object entry key (duplicates kept)
  JsonValue entry(std::size_t i) const;      // object entry value

  // A DOM copy; for duplicate keys the last value wins, at the first one's place.
  ordered_json to_ordered_json() const;

  const JsonDoc& doc() const { return *doc_; }
  std::uint32_t node() const { return node_; }

 private:
  const JsonDoc* doc_;
  std::uint32_t node_;
};

// The strict reader's tree of a text, with the text it was read from.
class JsonDoc : public text::json::Document {
 public:
  using Node = text::json::Node;
  using Entry = text::json::Entry;

  JsonValue root() const { return {*this, 0}; }
  bool has_source() const { return read_from_text; }
  // Line and column (as JsonError counts them) of a byte offset of the source.
  std::pair<std::size_t, std::size_t> position_of(std::uint32_t offset) const;

  std::string source;   // the text read (empty when built from a value)
  bool read_from_text = false;
};

// Exactly one JSON value, optionally followed by white space.
[[nodiscard]] std::expected<JsonDoc, JsonError> parse_json(std::string_view text);
// A document over an already-built value; read errors then carry no position.
JsonDoc json_doc_from_value(const ordered_json& value);

// ---- typed reading ----

class JsonReader;
class ObjectReader;
class ArrayReader;

// The value at one place of a record. Reading the wrong type records an error on
// the reader and gives a default value; check JsonReader::finish() at the end.
class ValueReader {
 public:
  ValueReader(JsonReader& reader, std::uint32_t node) : reader_(&reader), node_(node) {}

  // std::string, bool, double, or any integer type up to 64 bits.
  template <class T>
  T get() const;
  // Some(T) or nothing for null.
  template <class T>
  std::optional<T> get_optional() const;

  ObjectReader object(std::string_view expecting) const;  // e.g. "struct Foo"
  ArrayReader array() const;
  template <class T>
  std::vector<T> list() const;
  // Index of a unit variant written as its name (or as {"name": null}).
  std::size_t variant(std::span<const std::string_view> names) const;
  std::size_t variant(std::initializer_list<std::string_view> names) const {
    return variant(std::span<const std::string_view>(names.begin(), names.size()));
  }

  bool is_null() const { return value().is_null(); }
  JsonValue value() const;
  JsonReader& reader() const { return *reader_; }

 private:
  friend class JsonReader;
  friend class ObjectReader;
  void fail_invalid_type(std::string_view expecting) const;
  void fail_invalid_value(std::string_view expecting) const;
  template <class T>
  bool read_integer(T& out, std::string_view expecting) const;

  JsonReader* reader_;
  std::uint32_t node_;
};

class ObjectReader {
 public:
  // Absent, or (for optional) null, gives nothing. A duplicated key is an error.
  template <class T>
  T required(std::string_view key) const {
    auto v = required_field(key);
    return v ? v->template get<T>() : T{};
  }
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    auto v = optional_field(key);
    return v ? std::optional<T>(v->template get<T>()) : std::nullopt;
  }
  std::size_t required_enum(std::string_view key, std::initializer_list<std::string_view> names) const {
    auto v = required_field(key);
    return v ? v->variant(names) : 0;
  }
  std::optional<std::size_t> optional_enum(std::string_view key,
                                           std::initializer_list<std::string_view> names) const {
    auto v = optional_field(key);
    return v ? std::optional<std::size_t>(v->variant(names)) : std::nullopt;
  }

  // The value of a required key ("missing field `x`" when absent).
  std::optional<ValueReader> required_field(std::string_view key) const;
  // Nothing when absent or null.
  std::optional<ValueReader> optional_field(std::string_view key) const;
  // Nothing when absent; null is returned as a value (fields with a default).
  std::optional<ValueReader> field(std::string_view key) const;

  // Refuses keys outside `known` ("unknown field `x`, expected ...").
  void deny_unknown_fields(std::span<const std::string_view> known) const;
  void deny_unknown_fields(std::initializer_list<std::string_view> known) const {
    deny_unknown_fields(std::span<const std::string_view>(known.begin(), known.size()));
  }

  // The reader's first error so far.
  std::optional<JsonError> finish() const;
  bool ok() const { return node_.has_value(); }

 private:
  friend class ValueReader;
  ObjectReader(JsonReader& reader, std::optional<std::uint32_t> node) : reader_(&reader), node_(node) {}
  JsonReader* reader_;
  std::optional<std::uint32_t> node_;  // nothing when the value was not an object
};

class ArrayReader {
 public:
  std::size_t size() const;
  ValueReader operator[](std::size_t i) const;
  bool ok() const { return node_.has_value(); }

 private:
  friend class ValueReader;
  ArrayReader(JsonReader& reader, std::optional<std::uint32_t> node) : reader_(&reader), node_(node) {}
  JsonReader* reader_;
  std::optional<std::uint32_t> node_;
};

class JsonReader {
 public:
  explicit JsonReader(const JsonDoc& doc) : doc_(&doc) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  ValueReader root() { return {*this, 0}; }
  // The error met first in text order, with its position when read from text.
  std::optional<JsonError> finish() const;

  const JsonDoc& doc() const { return *doc_; }
  // Records an error found at `offset`; the earliest offset wins.
  void fail(std::string message, std::uint32_t offset);

 private:
  const JsonDoc* doc_;
  std::optional<std::pair<std::uint32_t, std::string>> first_;
};

// Serde-style texts, exposed for records that validate beyond types.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_field_text(std::string_view name, std::span<const std::string_view> expected);

// ---- template definitions ----

template <class T>
bool ValueReader::read_integer(T& out, std::string_view expecting) const {
  const JsonValue v = value();
  switch (v.kind()) {
    case JsonKind::unsigned_integer:
      if (v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(v.as_u64());
        return true;
      }
      fail_invalid_value(expecting);
      return false;
    case JsonKind::signed_integer:
      if constexpr (std::is_signed_v<T>) {
        if (v.as_i64() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          out = static_cast<T>(v.as_i64());
          return true;
        }
      }
      fail_invalid_value(expecting);
      return false;
    default:
      fail_invalid_type(expecting);
      return false;
  }
}

namespace json_detail {
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace json_detail

template <class T>
T ValueReader::get() const {
  T out{};
  const JsonValue v = value();
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind() == JsonKind::string) out = std::string(v.as_string());
    else fail_invalid_type("a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() == JsonKind::boolean) out = v.as_bool();
    else fail_invalid_type("a boolean");
  } else if constexpr (std::is_same_v<T, double>) {
    const auto k = v.kind();
    if (k == JsonKind::unsigned_integer || k == JsonKind::signed_integer || k == JsonKind::floating) out = v.as_f64();
    else fail_invalid_type("f64");
  } else {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8, "get<T>: string, bool, double or an integer");
    read_integer(out, json_detail::integer_name<T>());
  }
  return out;
}

template <class T>
std::optional<T> ValueReader::get_optional() const {
  if (is_null()) return std::nullopt;
  return get<T>();
}

template <class T>
std::vector<T> ValueReader::list() const {
  std::vector<T> out;
  const ArrayReader items = array();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back(items[i].template get<T>());
  return out;
}

}  // namespace venlox::api
