#pragma once
// A member that a record's tag decides: a tagged value ({"kind": "renamed", "from": ...})
// holds some members only for some kinds. Declared with field_written_when, such a member is
// read as an `or_default` one and written only while `Holds(record)` is true, so that one
// declaration covers every kind of the record.
#include <string>
#include <string_view>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {

template <auto Member, auto Holds>
constexpr auto field_written_when(std::string_view key) {
  using R = typename wire_detail::member_of<decltype(Member)>::record;
  auto f = field<Member>(key, Absent::or_default);
  f.write = [](const R& in, const WireField<R>& self, ordered_json& object) {
    if (Holds(in)) object[std::string(self.key)] = write_wire_value(in.*Member);
  };
  f.write_text = [](const R& in, const WireField<R>& self, std::string& out,
                    bool& first) -> std::expected<void, JsonError> {
    if (!Holds(in)) return {};
    if (auto written = wire_detail::append_key(out, self.key, first); !written) return written;
    return write_wire_text_value(in.*Member, out);
  };
  return f;
}

}  // namespace venlox::api
