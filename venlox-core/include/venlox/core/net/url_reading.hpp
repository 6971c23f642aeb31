#pragma once
// A URL read the way the HTTP client reads it, so that a caller's checks and the request
// that follows agree on what an address means. Each part is what the client writes back;
// none when the URL has no such part.
#include <optional>
#include <string>
#include <string_view>

namespace venlox::core::net {

struct ReadUrl {
  std::optional<std::string> url;     // the whole URL, normalised
  std::optional<std::string> scheme;  // lower case
  std::optional<std::string> host;    // an IPv6 literal in its brackets
  std::optional<std::string> port;    // the scheme's default when none is written
  std::optional<std::string> path;
  std::optional<std::string> query;   // without its "?"
};

// Which schemes a URL may have: those the client speaks, or any at all (a caller that
// refuses the others itself, with its own reason).
enum class UrlSchemes { spoken, any };

// None when the text is not an absolute URL.
std::optional<ReadUrl> read_url(std::string_view text, UrlSchemes schemes = UrlSchemes::spoken);
// `reference` (absolute, or relative to `base`) as a whole URL; none when either does not read.
std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference,
                                                 UrlSchemes schemes = UrlSchemes::spoken);

}  // namespace venlox::core::net
