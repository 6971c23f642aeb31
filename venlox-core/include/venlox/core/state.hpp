#pragma once
// One account session: the application state that start-up creates and hands (by shared
// reference) to every command and background task. It holds the process context it runs in
// (shared with any other session of the same process) and, grouped by owner, what belongs
// to this account alone: its data paths, database, keystore, delivery-service state with
// its signer cache, and client-policy record. Features keep their records with their own
// owner and reach them through here, each guarded by its own lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "venlox/core/account_key.hpp"
#include "venlox/core/account_slots.hpp"
#include "venlox/core/catch_up_slot.hpp"
#include "venlox/core/config.hpp"
#include "venlox/core/db/slot.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/keystore.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/core/notification.hpp"
#include "venlox/core/overlay_route.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/core/welcome_slots.hpp"

namespace venlox::core {

struct ClientPolicySlot;

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  // The one factory. A session in a process context start-up created, on the account data
  // paths given (start-up loads the chosen server into both first).
  static std::shared_ptr<AppState> create(AppConfig config, std::shared_ptr<ProcessContext> process,
                                          std::shared_ptr<DataPaths> paths);
  // The same with a fresh process context on `runtime` and the data paths of the environment.
  static std::shared_ptr<AppState> create(AppConfig config, Runtime& runtime);

  const AppConfig& config() const { return config_; }
  Runtime& runtime() { return process_->runtime(); }
  ProcessContext& process() { return *process_; }
  const std::shared_ptr<ProcessContext>& process_handle() const { return process_; }
  DataPaths& paths() { return *paths_; }
  asio::any_io_executor executor() { return runtime().executor(); }

  // Starts background work that the caller does not wait for. The state keeps the handles
  // of tasks still running; finished ones are dropped at the next spawn.
  void spawn(std::function<asio::awaitable<void>()> task);
  // Adds a task started elsewhere (an abortable one) to the list that `wait_for_tasks` waits for.
  void keep(TaskHandle handle);
  // How many handles the task list holds (finished ones until the next spawn).
  std::size_t task_list_size();
  // Waits until every task started through `spawn` or kept (those they start too) has ended, or
  // `limit` has passed; true when none is left running. Checks every few milliseconds.
  bool wait_for_tasks(std::chrono::milliseconds limit);
  // Raised once, when the program that runs this session is ending. Work waiting out a delay
  // stops waiting (`sleep_unless_ending`), so a timer does not hold the exit up.
  Notification& ending() { return *ending_; }
  // The same, for a task that must not keep the session alive while it waits for it.
  const std::shared_ptr<Notification>& ending_handle() const { return ending_; }

  // The unlocked account's database; its connection is replaced on each unlock.
  const std::shared_ptr<DatabaseSlot>& db() const { return db_; }
  // Bumped each time a freshly opened connection is installed in the slot.
  std::atomic<std::uint64_t>& db_generation() { return db_generation_; }
  Keystore& keystore() { return *keystore_; }
  // The cross-process state lock handed to the database open's message-index step.
  StateLock& state_lock() { return *state_lock_; }
  // The account's lock, media token, unlock time and fresh-store set.
  AccountSlots& account() { return *account_; }
  // Who signs delivery-service requests and what the delivery service told us about them.
  DsState& ds() { return *ds_; }
  // The recorded client-policy status ("client policy lock"); venlox/core/server/client_policy.hpp.
  ClientPolicySlot& client_policy() { return *client_policy_; }
  // Whether the delivery service was out of reach at the last read that keeps this flag.
  std::atomic<bool>& ds_offline() { return *ds_offline_; }
  // The group locks and the published-head cache of the account's MLS groups.
  MlsSlots& mls() { return *mls_; }
  // The database key and identity seed while the account is unlocked (one user's at a
  // time); held only to copy, compare or replace them.
  AsyncSlot<UnlockedKeys>& unlocked_keys() { return *unlocked_keys_; }
  // The MLS catch-up pass in flight, if any.
  CatchUpPassSlot& catch_up_pass() { return *catch_up_pass_; }
  // The key-package gate and the owed-welcome-poll flag.
  WelcomeSlots& welcomes() { return *welcomes_; }
  // The overlay's route while it runs (venlox/core/overlay_route.hpp).
  OverlaySlot& overlay_slot() { return *overlay_slot_; }
  // The in-memory records features keep for this session (session_slots_of).
  FeatureSlots& feature_slots() { return feature_slots_; }

 private:
  AppState(AppConfig config, std::shared_ptr<ProcessContext> process, std::shared_ptr<DataPaths> paths);

  AppConfig config_;
  std::shared_ptr<ProcessContext> process_;
  std::shared_ptr<DataPaths> paths_;
  std::mutex tasks_lock_;
  std::vector<TaskHandle> tasks_;
  std::shared_ptr<Notification> ending_;
  std::shared_ptr<DatabaseSlot> db_;
  std::atomic<std::uint64_t> db_generation_{0};
  std::shared_ptr<Keystore> keystore_;
  std::shared_ptr<StateLock> state_lock_;
  std::shared_ptr<DsState> ds_;
  std::shared_ptr<AccountSlots> account_;
  std::shared_ptr<ClientPolicySlot> client_policy_;
  std::shared_ptr<std::atomic<bool>> ds_offline_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MlsSlots> mls_ = std::make_shared<MlsSlots>();
  std::shared_ptr<AsyncSlot<UnlockedKeys>> unlocked_keys_;
  std::shared_ptr<CatchUpPassSlot> catch_up_pass_ = std::make_shared<CatchUpPassSlot>();
  std::shared_ptr<WelcomeSlots> welcomes_;
  std::shared_ptr<OverlaySlot> overlay_slot_ = std::make_shared<OverlaySlot>();
  // Last, so the features' records go before anything they may reach.
  FeatureSlots feature_slots_;
};

// The record of a device the delivery service declared revoked: kept in memory and in
// revoked-device.json of the server folder, so that it outlives the process. A record that
// cannot be read counts as none.
inline constexpr const char* kRevokedDeviceFile = "revoked-device.json";
// Forgets that any device was declared revoked (sign-out).
void clear_revoked_device_marker(AppState& state);
// Records that the delivery service declared this (user, device) revoked.
void mark_device_revoked(AppState& state, std::string_view user_id, std::string_view device_id);
// The record, if any.
std::optional<RevokedDevice> revoked_device_marker(AppState& state);
// True only when the record holds exactly this pair.
bool is_device_revoked(AppState& state, std::string_view user_id, std::string_view device_id);
// A new reference to the overlay's route, or none while requests go direct.
SharedOverlayRoute overlay_route(AppState& state);
// The running overlay's mode: off while the slot is empty.
OverlayMode overlay_route_mode(AppState& state);
// The route's shim address for the shared HTTP client; holding it holds the route.
std::shared_ptr<const std::string> overlay_route_address(AppState& state);
// Stores `route`, releasing the one stored before (the last store wins); none empties the slot.
void store_overlay_route(AppState& state, SharedOverlayRoute route);

// Waits `delay` with `sleep` (a clock's sleep), or until the state's program is ending,
// whichever comes first; true when the whole delay passed. `sleep` is held by value: the wait
// runs when awaited, after the caller's copy may be gone.
asio::awaitable<bool> sleep_unless_ending(AppState& state,
                                          std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep,
                                          std::chrono::milliseconds delay);

}  // namespace venlox::core
