#pragma once
// Semantic versions as release documents write them ("1.4.0", "v2.0.0-rc.1"), and their
// order: the offered release must be newer than the running one.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
};

// Leading "v"s are allowed; build metadata ("+…") is read and ignored for the order.
std::expected<Version, std::string> parse_version(std::string_view text);

// Semantic-versioning precedence: a pre-release sorts before its release, numeric
// identifiers numerically and before alphanumeric ones.
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace venlox::updater
