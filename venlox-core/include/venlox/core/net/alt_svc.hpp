#pragma once
// Learning HTTP/3 announcements from "alt-svc" response headers (RFC 7838): only an "h3"
// alternative at the same host and port counts.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "venlox/core/net/path_memory.hpp"

namespace venlox::core::net {

struct AltSvcClear {};
struct AltSvcAnnounce {
  std::uint64_t max_age = 0;  // seconds, already capped at 30 days
};
// What one header value says about the origin: clear it, announce it, or nothing usable.
using AltSvcMeaning = std::variant<std::monostate, AltSvcClear, AltSvcAnnounce>;

AltSvcMeaning parse_alt_svc(std::string_view value, std::uint16_t port);

// Applies one response's header value to the alt-svc table at time `now`; true when the
// set of announced origins changed (an entry appeared or went), which the caller saves.
bool apply_alt_svc(PathMemory& memory, std::string_view origin, std::uint16_t port, std::string_view value,
                   std::uint64_t now);

// An origin is announced while its expiry is strictly later than now.
bool alt_svc_announced(const PathMemory& memory, std::string_view origin, std::uint64_t now);

}  // namespace venlox::core::net
