#pragma once
// One attempt's path: the candidate exit alone, or a stable guard, at most one middle hop and
// the exit. A peer only ever sits in the middle of a three-hop path, parked at the guard;
// middle hops prefer regions not yet on the path; no path carries two peers, more than three
// hops or one node twice.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/relay/path.hpp"

namespace venlox::engine::overlay {

inline constexpr std::size_t kPathHopCap = 3;

// 1 below two relays, else the smallest of the budget, relays - 1 and 3.
std::size_t path_hop_count(std::size_t relays, std::size_t hop_budget);
// The hop count of one connect's paths: `path_hop_count` of its candidates that are not
// peers. Counted once per connect, before the guards are chosen.
std::size_t connect_hop_count(const std::vector<std::size_t>& candidates, const std::vector<relay::PoolRelay>& relays,
                              std::size_t hop_budget);
// The relay as a hop; none for a peer.
std::optional<relay::PathHop> hop_from_relay(const relay::PoolRelay& relay);
// A relay, or a peer parked at `addr` (a peer parked nowhere counts as reachable anywhere).
bool peer_reachable_via(const relay::PoolRelay& relay, std::string_view addr);
// "peer:" and the base64 SHA-256 of its certificate, or "addr:" and the relay's address.
std::string node_id(const relay::PathHop& hop);
// Why the path may not be dialled, or none.
std::optional<std::string> path_refusal(const relay::RelayPath& path);

struct PathRequest {
  const std::vector<std::size_t>& candidates;  // positions in `relays`, in candidate order
  const std::vector<relay::PoolRelay>& relays;
  const std::vector<std::size_t>& guards;  // positions in `relays`, in order
  std::size_t hop_budget = 2;
  std::size_t base_hops = 1;  // `connect_hop_count` of the connect
  std::size_t exit = 0;     // position in `relays` of the candidate tried as exit
  std::size_t attempt = 0;  // k: 0 for the connect's first candidate
};

// The path for this attempt, or none when the candidate is skipped.
std::optional<relay::RelayPath> build_attempt_path(const PathRequest& request);

}  // namespace venlox::engine::overlay
