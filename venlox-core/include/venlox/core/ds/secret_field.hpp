#pragma once
// A wire record member that is a secret (a session token): read straight into a wiping
// buffer, the decoder's own copy wiped at once.
#include <string>
#include <string_view>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/secret_text.hpp"

namespace venlox::core {

inline void read_secret_text(const api::ValueReader& value, SecretText& out) {
  std::string text = value.get<std::string>();
  out = SecretText::take(text);
}
inline api::ordered_json write_secret_text(const SecretText& in) { return api::ordered_json(std::string(in.view())); }

template <auto Member>
constexpr auto secret_field(std::string_view key, api::Absent absent = api::Absent::required) {
  return api::field_with<Member, &read_secret_text, &write_secret_text>(key, absent);
}

}  // namespace venlox::core
