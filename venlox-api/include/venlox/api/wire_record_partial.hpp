#pragma once
// Two further rules for declared records (wire_record.hpp), for a document that several
// parties read and that not all of them read whole:
//  - a member declared with field_left_out_when_default is read as an `or_default` one, and
//    written only while it differs from its type's default value (a record whose writers
//    leave it out when unset, as an operator's file does with a relay's region);
//    field_with_left_out_when_default does the same for a member with a codec of its own;
//  - read_wire_text_with_defaults reads a record for a reader that needs only some of its
//    values: every value left out, in the record and in those it holds, keeps its member's
//    default as in a foreign record, while a value that is there is read by its rules.
#include <expected>
#include <string>
#include <string_view>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {

// The member `Member` under `key`, read by `Read` and written by `Write` (as field_with), kept
// at its default when absent and written only while it holds another value: a member whose
// value is checked as it is read, or whose type has no rule of its own.
template <auto Member, auto Read, auto Write>
constexpr auto field_with_left_out_when_default(std::string_view key) {
  using R = typename wire_detail::member_of<decltype(Member)>::record;
  using T = typename wire_detail::member_of<decltype(Member)>::type;
  auto f = field_with<Member, Read, Write>(key, Absent::or_default);
  f.write = [](const R& in, const WireField<R>& self, ordered_json& object) {
    if (in.*Member == T{}) return;
    object[std::string(self.key)] = Write(in.*Member);
  };
  f.write_text = [](const R& in, const WireField<R>& self, std::string& out,
                    bool& first) -> std::expected<void, JsonError> {
    if (in.*Member == T{}) return {};
    if (auto written = wire_detail::append_key(out, self.key, first); !written) return written;
    return json_text::append_value(out, Write(in.*Member));
  };
  return f;
}

// The member `Member` under `key`, kept at its default when absent, and written only while it
// holds another value.
template <auto Member>
constexpr auto field_left_out_when_default(std::string_view key) {
  using R = typename wire_detail::member_of<decltype(Member)>::record;
  using T = typename wire_detail::member_of<decltype(Member)>::type;
  auto f = field_with_left_out_when_default<Member, &read_wire_value<T>, &write_wire_value<T>>(key);
  // Written straight into the text, without a value tree.
  f.write_text = [](const R& in, const WireField<R>& self, std::string& out,
                    bool& first) -> std::expected<void, JsonError> {
    if (in.*Member == T{}) return {};
    if (auto written = wire_detail::append_key(out, self.key, first); !written) return written;
    return write_wire_text_value(in.*Member, out);
  };
  return f;
}

namespace wire_detail {

// While one lives, the records this thread reads keep a default for every value left out.
class AbsentAsDefault {
 public:
  AbsentAsDefault();
  ~AbsentAsDefault();
  AbsentAsDefault(const AbsentAsDefault&) = delete;
  AbsentAsDefault& operator=(const AbsentAsDefault&) = delete;
};

}  // namespace wire_detail

// A record read from a whole JSON text by a reader that needs only some of its values.
template <class R>
[[nodiscard]] std::expected<R, JsonError> read_wire_text_with_defaults(std::string_view text) {
  const wire_detail::AbsentAsDefault reading;
  return read_wire_text<R>(text);
}

}  // namespace venlox::api
