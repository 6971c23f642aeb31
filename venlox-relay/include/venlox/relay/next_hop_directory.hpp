#pragma once
// The relays a relay node may extend circuits to, read from the operator's signed
// directory: each address with the certificate a next-hop connection pins. One shared
// record per relay node, replaced whole by a newer directory.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/relay_directory.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/relay/errors.hpp"
#include "venlox/relay/socket_address.hpp"

namespace venlox::relay {

inline constexpr std::string_view kDirectoryType = api::kRelayDirectoryType;

struct NextHop {
  SocketAddress addr;
  crypto::Bytes cert;  // DER; empty when none was usable (a parked peer's relay address)
};

struct NextHopDirectory {
  mutable std::shared_mutex lock;  // held for one look-up or the final replace
  std::optional<std::vector<NextHop>> entries;  // none until a directory is accepted
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
};
using NextHopDirectoryHandle = std::shared_ptr<NextHopDirectory>;

NextHopDirectoryHandle new_next_hop_directory();

// Replaces the table with a signed directory that is current and not older than the held one.
std::expected<void, DirectoryError> apply_directory(NextHopDirectory& directory, std::string_view envelope,
                                                    const std::optional<std::string>& pinned_key_text,
                                                    std::int64_t now);

}  // namespace venlox::relay
