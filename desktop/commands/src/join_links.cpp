/*
 * Picks a join link out of program arguments: trim, test the prefix, parse, then pair the text
 * with a summary.
 */
#include "venlox/commands/join_links.hpp"

#include <algorithm>
#include <cctype>

#include "venlox/core/diag.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::commands {

namespace {

constexpr std::string_view kAppLinkPrefix = "venlox://join/";

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  // The length test keeps a shorter text from matching. Characters are compared as unsigned char
  // because std::tolower is undefined for negative values.
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix,
                            [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

}  // namespace

JoinLinkInfo join_link_info(const ParsedJoinLink& link) {
  // Reports only whether a pass and a pin are present, not their values.
  return JoinLinkInfo{link.origin, link.invite_pass.has_value(), link.cert_pin.has_value()};
}

std::optional<ReceivedJoinLink> join_link_from_arg(std::string_view arg) {
  const std::string_view trimmed = text::trim_unicode_white_space(arg);
  // Ordinary arguments drop out here silently; only a failed parse is logged.
  if (!starts_with_ascii_nocase(trimmed, kAppLinkPrefix)) return std::nullopt;
  auto parsed = parse_join_link_text(trimmed);
  if (!parsed) {
    core::diag_logf("[join-link] ignored an app link that is not a join link: {}", core::core_error_to_string(parsed.error()));
    return std::nullopt;
  }
  return ReceivedJoinLink{std::string(trimmed), join_link_info(*parsed)};
}

std::optional<ReceivedJoinLink> first_join_link(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    // A link that fails to parse does not end the search.
    if (auto link = join_link_from_arg(arg)) return link;
  }
  return std::nullopt;
}

}  // namespace venlox::commands
