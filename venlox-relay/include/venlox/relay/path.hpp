#pragma once
// The relays and peers the overlay knows, and a path through them: what the pool keeps,
// what path selection arranges, and what the relay client dials hop by hop.
#include <string>
#include <variant>
#include <vector>

#include "venlox/crypto/bytes.hpp"

namespace venlox::relay {

// One relay or peer of the overlay.
struct PoolRelay {
  std::string addr;  // host:port as the directory gives it; a peer's: its first parking relay's
  std::string region;  // empty when the directory gives none; always empty for a peer
  std::vector<std::string> parked_at;  // a peer's parking relays; empty for a relay
  crypto::Bytes cert;  // the DER certificate pinned for this hop
  bool is_peer = false;
};

// One hop of a path: a copy of the relay or peer it goes through. Guards and exits are
// always relays; only a middle hop can be a peer.
using PathHop = PoolRelay;

struct SinglePath {
  PathHop exit;
};
struct MultiPath {
  PathHop guard;
  std::vector<PathHop> middle;
  PathHop exit;
};
using RelayPath = std::variant<SinglePath, MultiPath>;

// The hops in dial order: the single hop; or the guard, the middle hops, the exit.
std::vector<PathHop> path_hops(const RelayPath& path);

}  // namespace venlox::relay
