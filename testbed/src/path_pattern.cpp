/*
 * Decides whether a path fits a pattern and captures the values of its {name} segments.
 * match_path_pattern tries a trailing '*' as a prefix first, then plain equality when there is no
 * '{', and else walks both texts one segment at a time. next_segment shortens the text it is
 * given, so the two walks advance together.
 */
#include "venlox/testbed/path_pattern.hpp"

namespace venlox::testbed {

namespace {

bool is_parameter_segment(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Splits off the next '/'-separated segment of `rest`.
std::string_view next_segment(std::string_view& rest) {
  const auto slash = rest.find('/');
  std::string_view segment = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  return segment;
}

}  // namespace

bool is_literal_pattern(std::string_view pattern) {
  return !pattern.ends_with('*') && pattern.find('{') == std::string_view::npos;
}

bool match_path_pattern(std::string_view pattern, std::string_view path, PathParams* params) {
  if (pattern.ends_with('*')) {
    return path.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  if (pattern.find('{') == std::string_view::npos) return pattern == path;

  PathParams captured;
  std::string_view pattern_rest = pattern;
  std::string_view path_rest = path;
  bool more = true;
  while (more) {
    more = pattern_rest.find('/') != std::string_view::npos;
    const bool path_more = path_rest.find('/') != std::string_view::npos;
    if (more != path_more) return false;  // different number of segments
    const std::string_view want = next_segment(pattern_rest);
    const std::string_view got = next_segment(path_rest);
    if (is_parameter_segment(want)) {
      if (got.empty()) return false;
      captured.emplace(std::string(want.substr(1, want.size() - 2)), std::string(got));
    } else if (want != got) {
      return false;
    }
  }
  // Captures reach the caller only after the last segment has matched, so a failed match leaves
  // `params` as it was.
  if (params) params->merge(captured);
  return true;
}

}  // namespace venlox::testbed
