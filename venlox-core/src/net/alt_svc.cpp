#include "venlox/core/net/alt_svc.hpp"

#include <charconv>
#include <string>
#include <vector>

namespace venlox::core::net {

namespace {

constexpr std::uint64_t kDefaultMaxAge = 86'400;
constexpr std::uint64_t kMaxMaxAge = 2'592'000;

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = s.find(separator);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::uint64_t read_max_age(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return kDefaultMaxAge;
  return value;
}

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

AltSvcMeaning parse_alt_svc(std::string_view value, std::uint16_t port) {
  if (!visible_ascii_or_tab(value)) return std::monostate{};
  if (equals_ignoring_case(trim(value), "clear")) return AltSvcClear{};
  const std::string same_authority = ":" + std::to_string(port);
  for (std::string_view alternative : split(value, ',')) {
    const auto pieces = split(alternative, ';');
    const std::string_view head = trim(pieces.front());
    const auto equals = head.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim(head.substr(0, equals)) != "h3") continue;
    if (strip_quotes(trim(head.substr(equals + 1))) != same_authority) continue;
    std::uint64_t max_age = kDefaultMaxAge;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const auto at = pieces[i].find('=');
      if (at == std::string_view::npos || !equals_ignoring_case(trim(pieces[i].substr(0, at)), "ma")) continue;
      max_age = read_max_age(strip_quotes(trim(pieces[i].substr(at + 1))));
      break;
    }
    return AltSvcAnnounce{std::min(max_age, kMaxMaxAge)};
  }
  return std::monostate{};
}

bool apply_alt_svc(PathMemory& memory, std::string_view origin, std::uint16_t port, std::string_view value,
                   std::uint64_t now) {
  const std::string key(origin);
  const bool had_entry = memory.alt_svc.contains(key);
  const AltSvcMeaning meaning = parse_alt_svc(value, port);
  if (std::holds_alternative<AltSvcClear>(meaning)) {
    memory.alt_svc.erase(key);
  } else if (const auto* announce = std::get_if<AltSvcAnnounce>(&meaning)) {
    memory.alt_svc[key] = now + announce->max_age;
  }
  return had_entry != memory.alt_svc.contains(key);
}

bool alt_svc_announced(const PathMemory& memory, std::string_view origin, std::uint64_t now) {
  auto it = memory.alt_svc.find(std::string(origin));
  return it != memory.alt_svc.end() && it->second > now;
}

}  // namespace venlox::core::net
