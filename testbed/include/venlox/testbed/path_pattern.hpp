#pragma once
// Path patterns shared by routes and test controls: a literal path matches exactly,
// a pattern ending in '*' matches by prefix, and a "{name}" segment matches one segment
// and captures it.
#include <map>
#include <string>
#include <string_view>

namespace venlox::testbed {

using PathParams = std::map<std::string, std::string, std::less<>>;

// True when `path` matches; captured segments are added to `params` when given.
bool match_path_pattern(std::string_view pattern, std::string_view path, PathParams* params = nullptr);
// A pattern without '*' or "{...}" segments.
bool is_literal_pattern(std::string_view pattern);

}  // namespace venlox::testbed
