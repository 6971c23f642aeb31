/*
 * Turns version text into three core numbers and a list of pre-release identifiers, and orders two
 * such values by semantic versioning precedence. parse_version works from the outside in: it
 * strips the leading v, then the build part, then the pre-release, and what remains must be the
 * three core numbers. Build identifiers are checked and then dropped, so they have no say in the
 * order. compare_versions relies on the parser having refused leading zeros in numeric
 * identifiers.
 */
#include "venlox/updater/versions.hpp"

#include <charconv>

#include <fmt/format.h>

#include "venlox/updater/minisign.hpp"

namespace venlox::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool identifier_ok(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == std::string_view::npos;
}

std::expected<std::uint64_t, bool> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::unexpected(false);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::unexpected(false);
  return value;
}

// Empty pieces are kept, so "1..2" yields three pieces and an empty string yields one; the
// callers' checks then refuse them. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  const auto bad = [&] { return std::unexpected(fmt::format("\"{}\" is not a semantic version", text)); };
  std::string_view rest = without_leading_v(text);
  // The build part goes first because it may itself hold hyphens: in "1.0.0+a-b" there is no
  // pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(plus + 1)))
      if (!identifier_ok(part)) return bad();
    rest = rest.substr(0, plus);
  }
  Version out;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(dash + 1))) {
      if (!identifier_ok(part) || (all_digits(part) && part.size() > 1 && part.front() == '0')) return bad();
      out.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return bad();
  std::uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = number(core[i]);
    if (!value) return bad();
    *fields[i] = *value;
  }
  return out;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases, so the side without identifiers is the greater
  // one.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // With no leading zeros, more digits means a larger number, and equal lengths compare as
      // text. So "2" sorts before "11", and numbers too long for 64 bits still order correctly.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // The shared identifiers are all equal here, so the shorter list is older: alpha before alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace venlox::updater
