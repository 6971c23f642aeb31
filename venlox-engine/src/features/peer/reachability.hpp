#pragma once
// What makes a running node reachable: a refresh that fetches and verifies the signed relay
// directory, feeds it and its revocation list to the node's next-hop checks, and parks the
// node at every relay it lists. Parks are restarted only when the set of relay addresses
// changes; a failed pass keeps the parks it had.
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "park.hpp"
#include "venlox/engine/overlay/relay_directory.hpp"
#include "venlox/engine/peer/peer_engine.hpp"
#include "venlox/relay/next_hop_directory.hpp"
#include "venlox/relay/revocation.hpp"

namespace venlox::engine::peer {

// The refresh of one node; dropping it stops the refresh and every park it started.
struct ReachabilityRun {
  explicit ReachabilityRun(asio::any_io_executor executor) : stop(std::make_shared<StopSignal>(executor)) {}
  ~ReachabilityRun() { stop->stop(); }
  ReachabilityRun(const ReachabilityRun&) = delete;
  ReachabilityRun& operator=(const ReachabilityRun&) = delete;
  std::shared_ptr<StopSignal> stop;
};

struct ReachabilityInputs {
  crypto::Bytes certificate;  // the node's, the leaf of every park
  relay::RevocationSetHandle revocations;
  relay::NextHopDirectoryHandle next_hops;
  std::shared_ptr<const DirectorySource> source;
  TunnelIntake intake;
  // The number of acknowledged parks of this run, after every change.
  std::function<void(std::size_t count)> on_park_count;
  ParkTiming park_timing;
};

// Starts the refresh on `executor` (none without a source).
std::shared_ptr<ReachabilityRun> start_reachability(asio::any_io_executor executor, ReachabilityInputs inputs);

// The relays of a verified directory the node parks at, sorted by address; entries without a
// numeric address or a certificate are left out, and so are the directory's peers.
std::vector<ParkTarget> park_targets(const overlay::Directory& directory);

}  // namespace venlox::engine::peer
