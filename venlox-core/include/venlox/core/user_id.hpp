#pragma once
// The user-id guard: 1 to 64 bytes, each an ASCII letter, digit, "_" or "-". Every user id
// that names something on disk (a database file, a media cache folder), and every one the
// delivery service hands out at sign-in, passes it. Handles below.
#include <string_view>

namespace venlox::core {

bool valid_user_id(std::string_view id);

// The handle rule: 3 to 32 bytes, each a lower-case ASCII letter, digit, "_", "." or "-".
// The profile page and the service apply it to a new handle.
bool valid_handle(std::string_view handle);

// A handle as a service answer or the accounts index names it: at most 32 bytes of the
// rule's characters, upper-case letters allowed and no lower bound, since an account may
// keep a handle from before the rule took its present form. Every handle the device keeps or
// shows passes it; anything longer, or holding spaces, control characters, escapes,
// direction marks or markup, does not.
bool accepted_handle(std::string_view handle);

}  // namespace venlox::core
