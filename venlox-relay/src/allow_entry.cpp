/*
 * Decides whether a host fits a list of patterns, comparing ASCII letters without regard to case.
 * any_host_matches tries the entries until one fits, and host_pattern_matches picks the rule by
 * the type the pattern holds. An entry's port plays no part.
 */
#include "venlox/relay/allow_entry.hpp"

#include <algorithm>

namespace venlox::relay {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

struct Matcher {
  std::string_view host;
  bool operator()(const HostExact& exact) const { return ascii_iequal(exact.host, host); }
  bool operator()(const HostSuffix& suffix) const {
    // The length test keeps the start of substr from wrapping. ".example.org" fits "a.example.org"
    // but not the shorter "example.org".
    return host.size() >= suffix.suffix.size() && ascii_iequal(host.substr(host.size() - suffix.suffix.size()), suffix.suffix);
  }
  bool operator()(const HostAny&) const { return true; }
  bool operator()(const HostNever&) const { return false; }
};

}  // namespace

bool host_pattern_matches(const HostPattern& pattern, std::string_view host) { return std::visit(Matcher{host}, pattern); }

bool any_host_matches(const std::vector<AllowEntry>& entries, std::string_view host) {
  // An empty list matches no host.
  return std::any_of(entries.begin(), entries.end(),
                     [&](const AllowEntry& entry) { return host_pattern_matches(entry.host, host); });
}

}  // namespace venlox::relay
