#include "page_origin.hpp"

#include <algorithm>
#include <cctype>

#include "venlox/api/text_rules.hpp"

namespace venlox::window {

namespace {

bool scheme_char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }
bool host_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '[' || c == ']' || c == ':'; }

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
  // Stricter than the shared reading: a scheme of URL characters and an authority of host
  // characters only (no user info), since the answer decides who may call commands.
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) || !std::ranges::all_of(scheme, scheme_char))
    return std::nullopt;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || !std::ranges::all_of(authority, host_char)) return std::nullopt;
  return api::origin_of(url);
}

IpcCaller classify_ipc_caller(std::optional<std::string_view> origin_header, std::optional<std::string_view> page_url) {
  IpcCaller caller;
  if (!origin_header) {
    caller.origin = "(no origin)";
    return caller;
  }
  caller.origin = std::string(*origin_header);
  const auto page_origin = page_url ? origin_of(*page_url) : std::nullopt;
  // The header is compared as sent: WebKit writes origins in their serialised form.
  caller.is_interface = *origin_header == kInterfaceOrigin && page_origin == kInterfaceOrigin;
  return caller;
}

NavigationChoice choose_navigation(std::string_view url, bool user_followed) {
  const auto origin = origin_of(url);
  if (origin == kInterfaceOrigin) return NavigationChoice::Load;
  if (url.starts_with("blob:") && origin_of(url.substr(5)) == kInterfaceOrigin) return NavigationChoice::Download;
  const bool web = origin && (origin->starts_with("http://") || origin->starts_with("https://"));
  return web && user_followed ? NavigationChoice::OpenInBrowser : NavigationChoice::Refuse;
}

}  // namespace venlox::window
