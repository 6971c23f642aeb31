#pragma once
// The test deployment's settings: in a build with the test switches, the JSON file that
// VENLOX_TEST_PROFILE names tells the program where the testbed's stand-ins are and which keys
// they hold. Every other build compiles none of it and always answers none.
#include <optional>
#include <string>
#include <string_view>

namespace venlox::engine {

// The profile's text member `key`; none without a profile, or when the member is not text.
std::optional<std::string> test_profile_value(std::string_view key);

}  // namespace venlox::engine
