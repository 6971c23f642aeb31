#include "venlox/core/http_status.hpp"

#include <fmt/core.h>

#include <cctype>

#ifndef VENLOX_DEFAULT_API_HOST
#define VENLOX_DEFAULT_API_HOST "api.venlox.app"
#endif

namespace venlox::core {

std::string DsRefused::display() const { return fmt::format("{} {} {}: {}", label, path, status, body); }

std::string DsRefused::debug() const {
  return fmt::format("DsRefused {{ label: {:?}, path: {:?}, status: {}, body: {:?} }}", label, path, status, body);
}

CoreError ds_http_error(std::string_view label, std::string_view path, std::uint16_t status, std::string body) {
  return CoreError::boxed<DsRefused>(std::string(label), std::string(path), status, std::move(body));
}

std::string SendError::display() const {
  return path_ == Path::Tcp ? text_ : "error sending request (HTTP/3): " + text_;
}

std::string SendError::debug() const {
  return fmt::format("{}({:?})", path_ == Path::Tcp ? "Tcp" : "Http3", text_);
}

std::string_view default_api_host() { return VENLOX_DEFAULT_API_HOST; }

namespace {
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !is_scheme(url.substr(0, sep))) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(host);
}

bool is_default_api_host(const std::optional<std::string>& api_address) {
  if (!api_address) return true;
  auto host = url_host(trim_ws(*api_address));
  if (!host) return true;
  std::string_view h = *host;
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return ascii_iequal(h, default_api_host());
}

}  // namespace venlox::core
