#include "venlox/engine/peer/peer_engine.hpp"

#include "peer_node.hpp"
#include "reachability.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::peer {

namespace {

// The process context's slot: the engine is made once, by whichever caller comes first.
struct PeerEngineSlot {
  explicit PeerEngineSlot(asio::any_io_executor) {}
  std::once_flag made;
  std::shared_ptr<PeerEngine> engine;
};

}  // namespace

std::shared_ptr<const DirectorySource> directory_source_from(const core::AppConfig& config,
                                                             std::weak_ptr<core::AppState> session) {
  auto source = std::make_shared<DirectorySource>();
  if (config.relay_directory_url && config.relay_directory_key)
    source->settings = DirectorySettings{*config.relay_directory_url, *config.relay_directory_key};
  source->session = std::move(session);
  return source;
}

void stats_changed(RelayStats& stats) {
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard guard(stats.on_change_lock);
    callback = stats.on_change;
  }
  if (callback && *callback) (*callback)();
}

std::shared_ptr<PeerEngine> new_peer_engine(asio::io_context::executor_type runtime) {
  auto engine = std::make_shared<PeerEngine>(runtime);
  engine->self_ref = engine;
  auto reapply = std::make_shared<const std::function<void()>>(
      [weak = std::weak_ptr<PeerEngine>(engine)] { request_apply(weak); });
  std::lock_guard guard(engine->stats->on_change_lock);
  engine->stats->on_change = std::move(reapply);
  return engine;
}

std::shared_ptr<PeerEngine> ensure_peer_engine(core::ProcessContext& process) {
  auto slot = core::process_slots_of<PeerEngineSlot>(process);
  std::call_once(slot->made, [&] { slot->engine = new_peer_engine(process.runtime().executor()); });
  return slot->engine;
}

void install_status_notifier(PeerEngine& engine, StatusNotifier notifier) {
  auto shared = std::make_shared<const StatusNotifier>(std::move(notifier));
  std::lock_guard guard(engine.status_notifier_lock);
  engine.status_notifier = std::move(shared);
}

void install_directory_source(PeerEngine& engine, std::shared_ptr<const DirectorySource> source) {
  std::lock_guard guard(engine.directory_source_lock);
  engine.directory_source = std::move(source);
}

std::shared_ptr<const DirectorySource> directory_source(PeerEngine& engine) {
  std::lock_guard guard(engine.directory_source_lock);
  return engine.directory_source;
}

void set_probe_paths(PeerEngine& engine, outbox::ProbePaths paths) {
  std::lock_guard guard(engine.probe_paths_lock);
  engine.probe_paths = std::move(paths);
}

std::optional<RelayServingStatus> last_status(PeerEngine& engine) {
  std::lock_guard guard(engine.last_status_lock);
  return engine.last_status;
}

std::optional<core::TaskHandle> request_apply(const std::weak_ptr<PeerEngine>& weak) {
  auto engine = weak.lock();
  if (!engine || !engine->executor.running_in_this_thread()) return std::nullopt;
  return core::spawn_task(engine->executor, [engine]() -> asio::awaitable<void> {
    co_await apply_relay_serving(engine, std::nullopt);
  });
}

void on_park_count(const std::weak_ptr<PeerEngine>& weak, std::size_t count) {
  auto engine = weak.lock();
  if (!engine) return;
  engine->reachable.store(count > 0);
  request_apply(weak);
}

void publish_status(PeerEngine& engine, const RelayServingStatus& status) {
  {
    std::lock_guard guard(engine.last_status_lock);
    const auto& last = engine.last_status;
    // The traffic counter alone never makes an event: it grows with every datagram.
    const bool unchanged = last && last->state == status.state && last->hold == status.hold &&
                           last->on_wifi == status.on_wifi && last->on_power == status.on_power &&
                           last->config == status.config && last->active_circuits == status.active_circuits;
    engine.last_status = status;
    if (unchanged) return;
  }
  std::shared_ptr<const StatusNotifier> notifier;
  {
    std::lock_guard guard(engine.status_notifier_lock);
    notifier = engine.status_notifier;
  }
  if (!notifier || !*notifier) return;
  if (auto told = (*notifier)(status); !told) core::diag_logf("[peer-relay] status event dropped: {}", told.error());
}

namespace {

// The new node's refresh and parks: tunnels go to this engine's node, and only this node's
// parks move the engine's reachable flag.
std::shared_ptr<ReachabilityRun> start_node_reachability(const std::shared_ptr<PeerEngine>& engine, const PeerNode& node) {
  const auto generation = engine->node_generation.fetch_add(1) + 1;
  const std::weak_ptr<PeerEngine> weak = engine;
  ReachabilityInputs inputs{
      .certificate = node.certificate_der,
      .revocations = node.revocations,
      .next_hops = node.directory,
      .source = directory_source(*engine),
      .intake = [weak](SharedQueue outgoing, SharedQueue incoming) {
        return attach_tunnel(weak, std::move(outgoing), std::move(incoming));
      },
      .on_park_count = [weak, generation](std::size_t count) {
        auto held = weak.lock();
        if (!held || held->node_generation.load() != generation) return;
        on_park_count(weak, count);
      },
      .park_timing = real_park_timing(),
  };
  return start_reachability(engine->executor, std::move(inputs));
}

}  // namespace

asio::awaitable<RelayServingStatus> apply_relay_serving(std::shared_ptr<PeerEngine> engine,
                                                        std::optional<RelayServingConfig> config) {
  RelayServingConfig applied;
  {
    auto turn = co_await engine->state_lock.lock();
    applied = config.value_or(engine->state.config);
  }
  outbox::ProbePaths paths;
  {
    std::lock_guard guard(engine->probe_paths_lock);
    paths = engine->probe_paths;
  }
  const auto signals = outbox::probe_network_conditions(paths);
  const auto online = outbox::online(signals);

  std::shared_ptr<PeerNode> stopping;
  bool running = false;
  {
    auto turn = co_await engine->state_lock.lock();
    auto& state = engine->state;
    // A re-apply follows the choice as it stands now: one made while the probe ran (the user
    // switching serving off, say) is not undone by the choice read before it.
    if (!config) applied = state.config;
    state.config = applied;
    const bool must_run = node_must_run(applied, signals.on_wifi, signals.on_power, online);
    if (must_run && !state.node) {
      std::optional<std::string> key;
      if (auto source = directory_source(*engine); source && source->directory_settings())
        key = source->directory_settings()->directory_key;
      auto started = start_peer_node(engine->executor, engine->stats, relay::new_next_hop_directory(),
                                     relay::new_revocation_set(std::move(key)));
      if (started) {
        state.node = std::move(*started);
        engine->reachable.store(false);
        state.reachability = start_node_reachability(engine, *state.node);
      } else {
        core::diag_logf("[peer-relay] could not start the peer node: {}", started.error());
      }
    } else if (!must_run && state.node) {
      engine->reachable.store(false);
      // Stopping the refresh stops its parks; their late reports belong to no node.
      engine->node_generation.fetch_add(1);
      state.reachability.reset();
      stopping = std::move(state.node);
      state.node.reset();
    }
    running = state.node != nullptr;
  }
  // Stopped outside the state lock: an apply never waits on a draining server while it
  // holds the decisions of every other apply. The status is computed once it has stopped.
  if (stopping) {
    auto stop_call = stop_peer_node(std::move(stopping));
    co_await std::move(stop_call);
  }

  RelayServingStatus status;
  status.config = applied;
  std::tie(status.state, status.hold) =
      serving_status(applied, signals.on_wifi, signals.on_power, online, running && engine->reachable.load());
  status.on_wifi = signals.on_wifi;
  status.on_power = signals.on_power;
  status.active_circuits = engine->stats->active_circuits.load();
  status.bytes_forwarded = engine->stats->bytes_forwarded.load();
  publish_status(*engine, status);
  co_return status;
}

}  // namespace venlox::engine::peer
