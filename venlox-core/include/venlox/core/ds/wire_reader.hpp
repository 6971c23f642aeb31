#pragma once
// Strict reading of delivery-service answer records. Each record is declared once (see
// venlox/api/wire_record.hpp): a JSON object whose keys may come in any order (unknown
// keys skipped, a known key twice refused), or a JSON array of its values in field order
// (values left out at the end take their defaults).
// Any failure marks the whole answer as not decodable; callers report one fixed text.
#include <functional>
#include <optional>
#include <string_view>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"

namespace venlox::core {

// Reads a declared record; `failed` is set when anything in it does not fit.
template <class T>
T read_answer_record(const api::JsonValue& value, bool& failed) {
  auto read = api::read_wire<T>(value);
  if (!read) {
    failed = true;
    return T{};
  }
  return std::move(*read);
}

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
