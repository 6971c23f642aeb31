#pragma once
// The one record of a program run that relay serving keeps: the setting in force, the
// running peer node, the traffic counters, the last status and who hears of a new one. It
// lives in the process context's feature slots, made on first use; every account session of
// the run shares it. `apply_relay_serving` is the one way the node starts or stops.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "venlox/core/process_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/peer/serving_status.hpp"

namespace venlox::engine::peer {

namespace asio = boost::asio;

// Told of every changed status; an error text is logged and otherwise ignored.
using StatusNotifier = std::function<std::expected<void, std::string>(const RelayServingStatus&)>;

// The relay directory the node parks at: its address and the pinned key of its signer.
struct DirectorySettings {
  std::string directory_url;
  std::string directory_key;
};

// What start-up gives relay serving: the directory settings of the configuration (none when
// either is missing) and the session whose device signs the node's handshakes with relays.
struct DirectorySource {
  std::optional<DirectorySettings> settings;
  std::weak_ptr<core::AppState> session;
  const std::optional<DirectorySettings>& directory_settings() const { return settings; }
};

// The source start-up installs: both directory settings of `config`, or none.
std::shared_ptr<const DirectorySource> directory_source_from(const core::AppConfig& config,
                                                             std::weak_ptr<core::AppState> session);

// Shared with the running node, whose links count what they carry; never reset.
struct RelayStats {
  std::atomic<std::uint64_t> bytes_forwarded{0};
  std::atomic<std::uint32_t> active_circuits{0};
  // Copied out under the lock and called after it is released.
  std::mutex on_change_lock;
  std::shared_ptr<const std::function<void()>> on_change;
};
// Calls the stats' on_change, when one is set.
void stats_changed(RelayStats& stats);

struct PeerNode;         // the running node (peer_node.hpp)
struct ReachabilityRun;  // its directory refresh and parks (reachability.hpp)
struct LinkClock;        // what a link's silence is measured on (link.hpp)

// What the decisions of every apply share, behind the engine's asynchronous lock.
struct EngineState {
  RelayServingConfig config;
  std::shared_ptr<PeerNode> node;  // none while not serving
  std::shared_ptr<ReachabilityRun> reachability;  // the node's parking, while it runs
};

struct PeerEngine {
  explicit PeerEngine(asio::io_context::executor_type runtime) : state_lock(runtime), executor(runtime) {}
  std::shared_ptr<RelayStats> stats = std::make_shared<RelayStats>();
  core::AsyncMutex state_lock;
  EngineState state;
  std::mutex status_notifier_lock;
  std::shared_ptr<const StatusNotifier> status_notifier;
  std::mutex last_status_lock;
  std::optional<RelayServingStatus> last_status;
  std::mutex directory_source_lock;
  std::shared_ptr<const DirectorySource> directory_source;
  // Tests point the network and power probe at trees of their own; the program never does.
  std::mutex probe_paths_lock;
  outbox::ProbePaths probe_paths;
  std::weak_ptr<PeerEngine> self_ref;
  // At least one park of the current node is acknowledged.
  std::atomic<bool> reachable{false};
  // Which node's parks count: a park of an earlier node reporting late changes nothing.
  std::atomic<std::uint64_t> node_generation{0};
  // Tests measure the links' silence on a clock of their own; none: the steady clock.
  std::mutex link_clock_lock;
  std::shared_ptr<const LinkClock> link_clock;
  // The runtime the node and the re-applies run on.
  asio::io_context::executor_type executor;
};

// A new engine: its stats' change callback re-applies, holding the engine weakly.
std::shared_ptr<PeerEngine> new_peer_engine(asio::io_context::executor_type runtime);
// The process context's engine, made on first use (any thread; every caller gets the same).
std::shared_ptr<PeerEngine> ensure_peer_engine(core::ProcessContext& process);

// Each replaces what was installed, under its own lock.
void install_status_notifier(PeerEngine& engine, StatusNotifier notifier);
void install_directory_source(PeerEngine& engine, std::shared_ptr<const DirectorySource> source);
std::shared_ptr<const DirectorySource> directory_source(PeerEngine& engine);
void set_probe_paths(PeerEngine& engine, outbox::ProbePaths paths);
std::optional<RelayServingStatus> last_status(PeerEngine& engine);

// Starts a background re-apply when the engine still exists and the calling thread runs
// the engine's executor, and hands back its task; otherwise nothing happens.
std::optional<core::TaskHandle> request_apply(const std::weak_ptr<PeerEngine>& engine);
// The park-count observer: records whether a park is acknowledged, then re-applies.
void on_park_count(const std::weak_ptr<PeerEngine>& engine, std::size_t count);

// Stores `config` when given (else applies the stored one again), probes the platform,
// starts or stops the node, computes the status and publishes it.
asio::awaitable<RelayServingStatus> apply_relay_serving(std::shared_ptr<PeerEngine> engine,
                                                        std::optional<RelayServingConfig> config);

// Stores the status; tells the notifier when anything but bytes_forwarded changed.
void publish_status(PeerEngine& engine, const RelayServingStatus& status);

}  // namespace venlox::engine::peer
