#pragma once
// The account fields of a service answer, checked before anything of the answer is kept or
// shown. Every answer names accounts under the same keys: a handle under "username" or a key
// ending in "_username", a display name under "preferred_name" or a key ending in
// "_preferred_name", at any depth. A handle must be an accepted handle (user_id.hpp); a
// display name is at most 64 characters with no control character, angle bracket or
// bidirectional control. Null is no value and passes; a value of another type is left to
// the answer's own decoding.
#include <optional>
#include <string>
#include <string_view>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core {

inline constexpr std::size_t kMaxDisplayNameChars = 64;

bool valid_display_name(std::string_view name);

// What is wrong with the first offending field, in text order ("`username` is not a handle
// (52428800 bytes)"); the value itself is never repeated. None when every field passes.
std::optional<std::string> account_fields_problem(const api::JsonValue& root);

// The answer body of `path` checked as above: "<path> answered a `username` that is not a
// handle (<n> bytes); nothing of the answer was kept". A body that does not parse passes
// here and fails its decoding.
CoreResult<void> check_answer_account_fields(std::string_view path, std::string_view body);

}  // namespace venlox::core
