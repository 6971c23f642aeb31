#pragma once
// The user-id guard: 1 to 64 bytes, each an ASCII letter, digit, "_" or "-". Every user id
// that names something on disk (a database file, a media cache folder), and every one the
// delivery service hands out at sign-in, passes it. Handles below.
#include <string_view>

#include "venlox/api/text_rules.hpp"

namespace venlox::core {

bool valid_user_id(std::string_view id);

// The handle rules are the service's as much as ours: they live with the API's text rules.
using api::accepted_handle;
using api::valid_handle;

}  // namespace venlox::core
