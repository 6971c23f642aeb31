#pragma once
// Strict reading of delivery-service answer records. A record is a JSON object whose keys
// may come in any order (unknown keys skipped, a known key twice refused), or a JSON
// array of its values in field order (values left out at the end take their defaults).
// Any failure marks the whole answer as not decodable; callers report one fixed text.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/json.hpp"

namespace venlox::core {

class WireRecord {
 public:
  // `fields` names the record's keys in declaration order; `failed` is shared by every
  // reader of one answer and set on the first failure.
  WireRecord(const api::JsonValue& value, std::initializer_list<std::string_view> fields, bool& failed);

  // Required values: a missing key, null or a wrong type fails.
  std::string text(std::string_view field);
  bool boolean(std::string_view field);
  std::int64_t i64(std::string_view field);
  // Optional values: absent or null gives none.
  std::optional<std::string> optional_text(std::string_view field);
  std::optional<std::uint64_t> optional_u64(std::string_view field);
  // False when absent; null fails.
  bool boolean_or_false(std::string_view field);
  // An empty text when absent; null fails.
  std::string text_or_empty(std::string_view field);

  // A list of records read by `read_item`; required, or empty when absent (null fails).
  template <class T>
  std::vector<T> list(std::string_view field, bool empty_when_absent,
                      const std::function<T(const api::JsonValue&, bool&)>& read_item) {
    std::vector<T> out;
    auto value = list_value(field, empty_when_absent);
    if (!value) return out;
    out.reserve(value->size());
    for (std::size_t i = 0; i < value->size() && !failed_; ++i) out.push_back(read_item(value->item(i), failed_));
    return out;
  }
  std::vector<std::string> text_list(std::string_view field, bool empty_when_absent);
  // A nested record; absent or null gives none.
  template <class T>
  std::optional<T> optional_record(std::string_view field, const std::function<T(const api::JsonValue&, bool&)>& read) {
    auto value = value_of(field);
    if (!value || value->is_null()) return std::nullopt;
    return read(*value, failed_);
  }

 private:
  std::optional<api::JsonValue> value_of(std::string_view field);
  std::optional<api::JsonValue> list_value(std::string_view field, bool empty_when_absent);
  void fail() { failed_ = true; }

  std::optional<api::JsonValue> record_;
  std::vector<std::string_view> fields_;
  bool& failed_;
};

// Parses a whole answer body and reads its top-level record; none when anything fails.
template <class T>
std::optional<T> read_wire_answer(std::string_view body, const std::function<T(const api::JsonValue&, bool&)>& read) {
  auto doc = api::parse_json(body);
  if (!doc) return std::nullopt;
  bool failed = false;
  T out = read(doc->root(), failed);
  if (failed) return std::nullopt;
  return out;
}

}  // namespace venlox::core
