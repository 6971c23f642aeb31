#pragma once
// The user-id guard: 1 to 64 bytes, each an ASCII letter, digit, "_" or "-". Every user id
// that names something on disk (a database file, a media cache folder), and every one the
// delivery service hands out at sign-in, passes it.
#include <string_view>

namespace venlox::core {

bool valid_user_id(std::string_view id);

}  // namespace venlox::core
