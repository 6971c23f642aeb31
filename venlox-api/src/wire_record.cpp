// The part of declared records' reading that does not depend on the record's type: which
// forms a value may take, and where each field's value is found.
#include <fmt/format.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/api/wire_record_partial.hpp"

namespace venlox::api {

namespace {

// How many read_wire_text_with_defaults calls this thread is inside of.
thread_local int absent_as_default_depth = 0;

}  // namespace

wire_detail::AbsentAsDefault::AbsentAsDefault() { ++absent_as_default_depth; }
wire_detail::AbsentAsDefault::~AbsentAsDefault() { --absent_as_default_depth; }

std::optional<FieldSource> FieldSource::open(const ValueReader& value, std::string_view expecting, WireForms forms,
                                             std::size_t field_count,
                                             std::optional<std::span<const std::string_view>> allowed) {
  const JsonValue v = value.value();
  const bool foreign = forms == WireForms::foreign;
  const bool absent_is_default = foreign || absent_as_default_depth > 0;
  if ((forms == WireForms::object_or_array || foreign) && v.kind() == JsonKind::array) {
    // None of our writers leaves a record's values out altogether: an empty array is not one
    // of our records, even of one whose values may all be absent. Another service's file may
    // leave out any value, all of them included.
    if (v.size() == 0 && !foreign) {
      JsonReader& reader = value.reader();
      reader.fail(fmt::format("invalid length 0, expected {} with {} elements", expecting, field_count),
                  reader.doc().nodes[v.node()].begin);
      return std::nullopt;
    }
    if (v.size() > field_count) {
      // Refused after the items are read, so an item's own error comes first. A strict record
      // (one that refuses unknown keys) is read as its text is: reading stops at the first
      // value past its last field.
      JsonReader& reader = value.reader();
      if (allowed) {
        // At the value's first character, as the text reader places its own "trailing characters".
        const JsonValue extra = value.array()[field_count].value();
        reader.fail("trailing characters", reader.doc().nodes[extra.node()].begin + 1);
      } else {
        reader.fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()),
                    reader.doc().nodes[v.node()].end);
      }
    }
    return FieldSource(value, expecting, field_count, true, absent_is_default);
  }
  const ObjectReader object = value.object(expecting);
  if (!object.ok()) return std::nullopt;
  if (allowed) object.deny_unknown_fields(*allowed);
  return FieldSource(value, expecting, field_count, false, absent_is_default);
}

std::optional<ValueReader> FieldSource::find(std::size_t index, std::string_view key) const {
  if (!is_array_) return record_.object(expecting_).field(key);
  const ArrayReader items = record_.array();
  if (index >= items.size()) return std::nullopt;
  return items[index];
}

void FieldSource::missing(std::size_t index, std::string_view key) const {
  if (!is_array_) {
    record_.object(expecting_).required_field(key);
    return;
  }
  // A short array fails before any of its items is looked at.
  JsonReader& reader = record_.reader();
  const JsonValue v = record_.value();
  reader.fail(fmt::format("invalid length {}, expected {} with {} elements", index, expecting_, field_count_),
              reader.doc().nodes[v.node()].begin);
}

}  // namespace venlox::api
