#pragma once
// The program run's peer-relay engine: whether this device serves as a relay for others (its
// settings, the running node and its task), what the running node has relayed, the status last
// reported to the interface and the callbacks that report it. One per process context, made on
// first use; its activity record asks for a serving refresh whenever a relayed connection starts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "venlox/api/json.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::engine::relay {

struct RelayServingConfig {
  bool enabled = false;
  bool wifi_only = true;
  bool power_only = true;
  bool operator==(const RelayServingConfig&) const = default;
};

// Shared with the running node, whose relay tasks count what they forward.
struct RelayActivity {
  std::atomic<std::uint64_t> relayed_bytes{0};
  std::atomic<std::uint32_t> relayed_connections{0};
  // Copied out under the lock and called after it is released.
  std::mutex on_change_lock;
  std::shared_ptr<const std::function<void()>> on_change;
};

// The serving state the serving logic works on, behind the engine's asynchronous lock.
struct RelayServing {
  std::shared_ptr<void> node;  // the running peer node, none while not serving
  std::optional<core::TaskHandle> node_task;
  RelayServingConfig config;
};

struct PeerEngine {
  explicit PeerEngine(boost::asio::io_context::executor_type runtime)
      : serving_lock(runtime), executor(runtime) {}
  std::shared_ptr<RelayActivity> activity = std::make_shared<RelayActivity>();
  core::AsyncMutex serving_lock;
  RelayServing serving;
  // Reports a new status to the interface ("relay-serving-status"); installed at setup.
  std::mutex status_notifier_lock;
  std::shared_ptr<const std::function<void(const api::ordered_json&)>> status_notifier;
  std::mutex last_status_lock;
  std::optional<api::ordered_json> last_status;
  // What the node needs from the rest of the program, installed at start-up.
  std::mutex node_support_lock;
  std::shared_ptr<void> node_support;
  std::weak_ptr<PeerEngine> self_ref;
  std::atomic<bool> reachable{false};
  // The runtime refresh tasks run on.
  boost::asio::io_context::executor_type executor;
};

// A new engine: its activity's change callback is a serving refresh holding a weak reference.
std::shared_ptr<PeerEngine> new_peer_engine(boost::asio::io_context::executor_type runtime);
// The process context's engine, made on first use (any thread; every caller gets the same).
std::shared_ptr<PeerEngine> peer_engine(core::ProcessContext& process);

// The interface's report of a new serving status ("relay-serving-status"), installed at setup.
void install_relay_status_notifier(PeerEngine& engine, std::function<void(const api::ordered_json&)> notifier);

// Starts a background serving refresh for the engine when it still exists and the calling
// thread runs the engine's executor, and hands back its task; otherwise nothing happens.
std::optional<core::TaskHandle> request_serving_refresh(const std::weak_ptr<PeerEngine>& engine);
// The refresh itself: brings serving in line with the settings and the device's state.
boost::asio::awaitable<void> reconcile_relay_serving(std::shared_ptr<PeerEngine> engine);

}  // namespace venlox::engine::relay
