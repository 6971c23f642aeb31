/*
 * Reads one JSON record whose fields come either as an object keyed by name or as an array in the
 * declared field order. The constructor checks the shape, value_of finds a field in either form,
 * and the typed getters add the kind check. Errors go through fail() instead of being returned,
 * and a getter then hands back an empty value. A caller therefore has to look at the failure flag
 * before it trusts what it read.
 */
#include "venlox/core/ds/wire_reader.hpp"

#include <algorithm>

namespace venlox::core {

WireRecord::WireRecord(const api::JsonValue& value, std::initializer_list<std::string_view> fields, bool& failed)
    : fields_(fields), failed_(failed) {
  const auto kind = value.kind();
  if (kind == api::JsonKind::object) {
    // A known key given twice fails the record.
    for (std::string_view field : fields_) {
      // Only declared names are counted, so unknown keys are let through, even repeated ones.
      std::size_t seen = 0;
      for (std::size_t i = 0; i < value.size(); ++i) seen += value.key(i) == field ? 1 : 0;
      if (seen > 1) fail();
    }
    record_ = value;
  } else if (kind == api::JsonKind::array) {
    // A shorter array is accepted and its missing tail reads as absent; a longer one holds values
    // no field claims.
    if (value.size() > fields_.size()) fail();
    record_ = value;
  } else {
    fail();
  }
}

std::optional<api::JsonValue> WireRecord::value_of(std::string_view field) {
  if (!record_ || failed_) return std::nullopt;
  if (record_->kind() == api::JsonKind::object) {
    for (std::size_t i = 0; i < record_->size(); ++i) {
      if (record_->key(i) == field) return record_->entry(i);
    }
    return std::nullopt;
  }
  // With fields {a, b, c} and the array [1, 2], b is at 1 and gives 2, while c at 2 is past the
  // end and so absent. An undeclared name gets the index fields_.size(), which no accepted array
  // reaches.
  const auto at = std::find(fields_.begin(), fields_.end(), field) - fields_.begin();
  if (static_cast<std::size_t>(at) < record_->size()) return record_->item(static_cast<std::size_t>(at));
  return std::nullopt;
}

std::string WireRecord::text(std::string_view field) {
  auto v = value_of(field);
  if (!v || v->kind() != api::JsonKind::string) {
    fail();
    return {};
  }
  return std::string(v->as_string());
}

bool WireRecord::boolean(std::string_view field) {
  auto v = value_of(field);
  if (!v || v->kind() != api::JsonKind::boolean) {
    fail();
    return false;
  }
  return v->as_bool();
}

std::int64_t WireRecord::i64(std::string_view field) {
  auto v = value_of(field);
  if (v && v->kind() == api::JsonKind::signed_integer) return v->as_i64();
  // A non-negative number may come as the unsigned kind: 9223372036854775807 still fits, one more
  // fails instead of turning negative.
  if (v && v->kind() == api::JsonKind::unsigned_integer &&
      v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_u64());
  }
  fail();
  return 0;
}

std::optional<std::string> WireRecord::optional_text(std::string_view field) {
  auto v = value_of(field);
  if (!v || v->is_null()) return std::nullopt;
  if (v->kind() != api::JsonKind::string) {
    fail();
    return std::nullopt;
  }
  return std::string(v->as_string());
}

std::optional<std::uint64_t> WireRecord::optional_u64(std::string_view field) {
  auto v = value_of(field);
  if (!v || v->is_null()) return std::nullopt;
  if (v->kind() != api::JsonKind::unsigned_integer) {
    fail();
    return std::nullopt;
  }
  return v->as_u64();
}

bool WireRecord::boolean_or_false(std::string_view field) {
  auto v = value_of(field);
  if (!v) return false;
  // An explicit null ends up here and fails, unlike in optional_text, where it counts as absent.
  if (v->kind() != api::JsonKind::boolean) {
    fail();
    return false;
  }
  return v->as_bool();
}

std::string WireRecord::text_or_empty(std::string_view field) {
  auto v = value_of(field);
  if (!v) return {};
  if (v->kind() != api::JsonKind::string) {
    fail();
    return {};
  }
  return std::string(v->as_string());
}

std::optional<api::JsonValue> WireRecord::list_value(std::string_view field, bool empty_when_absent) {
  auto v = value_of(field);
  if (!v) {
    if (!empty_when_absent) fail();
    return std::nullopt;
  }
  if (v->kind() != api::JsonKind::array) {
    fail();
    return std::nullopt;
  }
  return v;
}

std::vector<std::string> WireRecord::text_list(std::string_view field, bool empty_when_absent) {
  std::vector<std::string> out;
  auto v = list_value(field, empty_when_absent);
  if (!v) return out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    const auto item = v->item(i);
    if (item.kind() != api::JsonKind::string) {
      fail();
      // One wrong item drops the whole list, so a caller never gets a partly read one.
      return {};
    }
    out.emplace_back(item.as_string());
  }
  return out;
}

}  // namespace venlox::core
