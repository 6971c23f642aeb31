/*
 * Builds the one relay engine of a process and wires its change callback. peer_engine makes it on
 * first use and hands out that same instance afterwards. A change reported by the engine's
 * activity reaches request_serving_refresh through a weak reference, and that spawns a task on the
 * engine's executor.
 */
#include "venlox/engine/relay/peer_engine.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::relay {

namespace {

// The process context's slot: the engine is made once, by whichever caller comes first.
struct PeerEngineSlot {
  explicit PeerEngineSlot(boost::asio::any_io_executor) {}
  std::once_flag made;
  std::shared_ptr<PeerEngine> engine;
};

}  // namespace

std::shared_ptr<PeerEngine> new_peer_engine(boost::asio::io_context::executor_type runtime) {
  auto engine = std::make_shared<PeerEngine>(runtime);
  engine->self_ref = engine;
  // Holds the engine weakly: the engine keeps `activity`, which keeps this callback, so a
  // shared_ptr here would make the engine keep itself alive.
  auto refresh = std::make_shared<const std::function<void()>>(
      [weak = std::weak_ptr<PeerEngine>(engine)] { request_serving_refresh(weak); });
  std::lock_guard guard(engine->activity->on_change_lock);
  engine->activity->on_change = std::move(refresh);
  return engine;
}

std::shared_ptr<PeerEngine> peer_engine(core::ProcessContext& process) {
  auto slot = core::process_slots_of<PeerEngineSlot>(process);
  // Callers arriving together wait here until the engine exists, so the read below needs no lock.
  std::call_once(slot->made, [&] { slot->engine = new_peer_engine(process.runtime().executor()); });
  return slot->engine;
}

void install_relay_status_notifier(PeerEngine& engine, std::function<void(const api::ordered_json&)> notifier) {
  auto shared = std::make_shared<const std::function<void(const api::ordered_json&)>>(std::move(notifier));
  std::lock_guard guard(engine.status_notifier_lock);
  engine.status_notifier = std::move(shared);
}

std::optional<core::TaskHandle> request_serving_refresh(const std::weak_ptr<PeerEngine>& weak) {
  auto engine = weak.lock();
  // Off the engine's executor, or once the engine is gone, no task starts.
  if (!engine || !engine->executor.running_in_this_thread()) return std::nullopt;
  return core::spawn_task(engine->executor, [engine] { return reconcile_relay_serving(engine); });
}

boost::asio::awaitable<void> reconcile_relay_serving(std::shared_ptr<PeerEngine> engine) {
  (void)engine;
  core::diag_log("[relay] serving refresh: not available in this build yet");
  co_return;
}

}  // namespace venlox::engine::relay
