#include "venlox/engine/overlay/path_selection.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "venlox/engine/overlay/guard_pins.hpp"

namespace venlox::engine::overlay {

std::size_t path_hop_count(std::size_t relays, std::size_t hop_budget) {
  if (relays < 2) return 1;
  return std::min({hop_budget, relays - 1, kPathHopCap});
}

std::size_t connect_hop_count(const std::vector<std::size_t>& candidates, const std::vector<relay::PoolRelay>& relays,
                              std::size_t hop_budget) {
  const auto relay_count = static_cast<std::size_t>(
      std::count_if(candidates.begin(), candidates.end(), [&](std::size_t i) { return !relays[i].is_peer; }));
  return path_hop_count(relay_count, hop_budget);
}

std::optional<relay::PathHop> hop_from_relay(const relay::PoolRelay& relay) {
  if (relay.is_peer) return std::nullopt;
  relay::PathHop hop = relay;
  hop.is_peer = false;
  return hop;
}

bool peer_reachable_via(const relay::PoolRelay& relay, std::string_view addr) {
  if (!relay.is_peer || relay.parked_at.empty()) return true;
  return std::find(relay.parked_at.begin(), relay.parked_at.end(), addr) != relay.parked_at.end();
}

std::string node_id(const relay::PathHop& hop) {
  return hop.is_peer ? "peer:" + cert_sha256_b64(hop.cert) : "addr:" + hop.addr;
}

std::optional<std::string> path_refusal(const relay::RelayPath& path) {
  const auto hops = relay::path_hops(path);
  const auto peers = std::count_if(hops.begin(), hops.end(), [](const relay::PathHop& hop) { return hop.is_peer; });
  if (peers > 1) return fmt::format("relay path carries {} peer relays; at most one is allowed", peers);
  if (hops.size() > kPathHopCap) return fmt::format("relay path of {} hops exceeds the {}-hop cap", hops.size(), kPathHopCap);
  for (std::size_t i = 0; i < hops.size(); ++i) {
    for (std::size_t j = i + 1; j < hops.size(); ++j) {
      if (node_id(hops[i]) == node_id(hops[j])) return fmt::format("relay path repeats node {}", node_id(hops[i]));
    }
  }
  return std::nullopt;
}

std::optional<relay::RelayPath> build_attempt_path(const PathRequest& request) {
  const auto& relays = request.relays;
  auto exit = hop_from_relay(relays[request.exit]);
  if (!exit) return std::nullopt;

  const std::size_t base = request.base_hops;
  if (base < 2) return relay::RelayPath(relay::SinglePath{std::move(*exit)});

  const std::size_t g = request.guards.size();
  std::optional<std::size_t> guard;
  for (std::size_t j = 0; j < g && !guard; ++j) {
    const std::size_t candidate = request.guards[(request.attempt + j) % g];
    if (candidate != request.exit) guard = candidate;
  }
  if (!guard) return std::nullopt;
  const std::string& guard_addr = relays[*guard].addr;

  const bool peer_bonus = std::any_of(request.candidates.begin(), request.candidates.end(), [&](std::size_t i) {
    return i != *guard && i != request.exit && relays[i].is_peer && peer_reachable_via(relays[i], guard_addr);
  });
  const std::size_t hops = peer_bonus ? std::min({base + 1, request.hop_budget, kPathHopCap}) : base;

  std::vector<std::size_t> middle;
  bool carries_peer = false;
  std::vector<std::string_view> used_regions;
  for (std::size_t index : {*guard, request.exit}) {
    if (!relays[index].region.empty()) used_regions.push_back(relays[index].region);
  }
  for (std::size_t slot = 0; slot + 3 <= hops; ++slot) {
    const bool peer_may_fill = slot + 2 < hops && hops >= 3 && !carries_peer;
    std::optional<std::tuple<int, int, std::size_t>> best_key;
    std::optional<std::size_t> best;
    for (std::size_t position = 0; position < request.candidates.size(); ++position) {
      const std::size_t index = request.candidates[position];
      if (index == *guard || index == request.exit) continue;
      if (std::find(middle.begin(), middle.end(), index) != middle.end()) continue;
      const auto& candidate = relays[index];
      if (candidate.is_peer && !(peer_may_fill && peer_reachable_via(candidate, guard_addr))) continue;
      const bool region_used =
          !candidate.region.empty() &&
          std::find(used_regions.begin(), used_regions.end(), candidate.region) != used_regions.end();
      const std::tuple<int, int, std::size_t> key{candidate.is_peer ? 0 : 1, region_used ? 1 : 0, position};
      if (!best_key || key < *best_key) {
        best_key = key;
        best = index;
      }
    }
    if (!best) break;
    if (!relays[*best].region.empty()) used_regions.push_back(relays[*best].region);
    carries_peer = carries_peer || relays[*best].is_peer;
    middle.push_back(*best);
  }

  relay::MultiPath path{.guard = relays[*guard], .middle = {}, .exit = std::move(*exit)};
  path.guard.is_peer = false;
  for (std::size_t index : middle) path.middle.push_back(relays[index]);
  relay::RelayPath built(std::move(path));
  if (path_refusal(built)) return std::nullopt;
  return built;
}

}  // namespace venlox::engine::overlay
