#pragma once
// Host patterns with a port rule: which hosts a relay's exit admits, and which hosts the
// local SOCKS shim sends into the overlay. ASCII letters compare without regard to case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace venlox::relay {

struct HostExact {
  std::string host;
};
struct HostSuffix {
  std::string suffix;  // starts with a dot; matches a host at least as long that ends in it
};
struct HostAny {};
struct HostNever {};
using HostPattern = std::variant<HostExact, HostSuffix, HostAny, HostNever>;

struct AllowEntry {
  HostPattern host;
  std::optional<std::uint16_t> port;  // none: any port
};

bool host_pattern_matches(const HostPattern& pattern, std::string_view host);
// Whether some entry matches the host, whatever its port rule says.
bool any_host_matches(const std::vector<AllowEntry>& entries, std::string_view host);

}  // namespace venlox::relay
