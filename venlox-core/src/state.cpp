/*
 * Builds the state of a session, tracks its background tasks and guards two shared values, the
 * revoked-device marker and the overlay route. Spawned tasks go into a list that is pruned on each
 * addition and that wait_for_tasks polls. The marker lives in memory and in a file: the first read
 * fills memory from the file, and marking or clearing updates both. The overlay route is swapped
 * under a lock, and readers get their own handle to it.
 */
#include "venlox/core/state.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/server/client_policy.hpp"

namespace venlox::core {

// The later initialisers use paths_ because the parameter has been moved from by then. Members are
// built in the order of their declaration, so paths_ must stay declared ahead of keystore_ and
// state_lock_. The lock file's path is fixed here from the server data directory as it stands at
// construction.
AppState::AppState(AppConfig config, std::shared_ptr<ProcessContext> process, std::shared_ptr<DataPaths> paths)
    : config_(std::move(config)),
      process_(std::move(process)),
      paths_(std::move(paths)),
      ending_(std::make_shared<Notification>(runtime().executor())),
      db_(std::make_shared<DatabaseSlot>(runtime().executor())),
      keystore_(std::make_shared<Keystore>(runtime().blocking_pool(), paths_)),
      state_lock_(std::make_shared<StateLock>(paths_->server_data_dir() / "state.lock")),
      ds_(std::make_shared<DsState>(runtime().executor())),
      account_(std::make_shared<AccountSlots>(runtime().executor())),
      client_policy_(std::make_shared<ClientPolicySlot>()),
      unlocked_keys_(std::make_shared<AsyncSlot<UnlockedKeys>>(runtime().executor())),
      welcomes_(std::make_shared<WelcomeSlots>(runtime().executor())) {}

std::shared_ptr<AppState> AppState::create(AppConfig config, std::shared_ptr<ProcessContext> process,
                                           std::shared_ptr<DataPaths> paths) {
  return std::shared_ptr<AppState>(new AppState(std::move(config), std::move(process), std::move(paths)));
}

std::shared_ptr<AppState> AppState::create(AppConfig config, Runtime& runtime) {
  return create(std::move(config), std::make_shared<ProcessContext>(runtime),
                std::make_shared<DataPaths>(DataPaths::from_environment()));
}

void AppState::spawn(std::function<asio::awaitable<void>()> task) { keep(spawn_task(executor(), std::move(task))); }

void AppState::keep(TaskHandle handle) {
  std::lock_guard lock(tasks_lock_);
  // Dropping finished handles on each addition keeps the list from growing over a long session.
  std::erase_if(tasks_, [](const TaskHandle& h) { return h.is_finished(); });
  tasks_.push_back(std::move(handle));
}

// May count tasks that have finished since the last addition, as only keep() prunes.
std::size_t AppState::task_list_size() {
  std::lock_guard lock(tasks_lock_);
  return tasks_.size();
}

// Blocks the calling thread, so it must not be called on a thread the tasks need in order to
// finish. An empty list gives true at once. The list is checked before the deadline, so a limit of
// 12 ms is checked near 0, 5, 10 and 15 ms before the answer is false.
bool AppState::wait_for_tasks(std::chrono::milliseconds limit) {
  constexpr auto kCheckInterval = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      // The lock is dropped before the pause, so tasks can still be added while this waits.
      std::lock_guard lock(tasks_lock_);
      if (std::ranges::all_of(tasks_, &TaskHandle::is_finished)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kCheckInterval);
  }
}

// Gives true when the delay ran out and false when the state began to end first, so a loop can use
// the result as its condition to go on.
asio::awaitable<bool> sleep_unless_ending(AppState& state,
                                          std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep,
                                          std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  if (state.ending().notified()) co_return false;
  auto slept = sleep(delay);
  auto ended = state.ending().wait();
  // The operator runs both and cancels the one still waiting when the other completes. Index 0 in
  // the result is the left side, the sleep, so the order of the operands matters.
  auto race = std::move(slept) || std::move(ended);
  auto race_joined = await_join(std::move(race));
  auto raced = co_await std::move(race_joined);
  co_return raced.index() == 0;
}

namespace {

// The device the service said was revoked, kept across starts.
struct RevokedDeviceRecord {
  std::string user_id;
  std::string device_id;
};
// The quoted names are the keys in the stored file; changing one cuts off records already on disk.
constexpr api::WireField<RevokedDeviceRecord> kRevokedDeviceFields[] = {
    api::field<&RevokedDeviceRecord::user_id>("user_id"), api::field<&RevokedDeviceRecord::device_id>("device_id")};
constexpr api::WireRecord<RevokedDeviceRecord> kRevokedDeviceRecord{"struct RevokedDeviceRecord", kRevokedDeviceFields,
                                                                    api::WireForms::object};
const api::WireRecord<RevokedDeviceRecord>& wire_record(std::type_identity<RevokedDeviceRecord>) {
  return kRevokedDeviceRecord;
}

std::filesystem::path revoked_device_file(AppState& state) {
  return state.paths().server_data_dir() / kRevokedDeviceFile;
}

// A missing, unreadable or malformed file all mean "no marker"; only the malformed one is logged.
std::optional<RevokedDevice> read_revoked_device(const std::filesystem::path& file) {
  std::error_code missing;
  // The error_code overload does not throw on a file system error but reports false, which counts
  // as a missing file.
  if (!std::filesystem::exists(file, missing)) return std::nullopt;
  auto text = read_file_text(file);
  if (!text) return std::nullopt;
  auto record = api::read_wire_text<RevokedDeviceRecord>(*text);
  if (!record) {
    diag_logf("[ds] {} is not a revoked-device record; ignored", file.filename().string());
    return std::nullopt;
  }
  return RevokedDevice(std::move(record->user_id), std::move(record->device_id));
}

// Takes the record from the file once per state; the caller holds the record's mutex.
void read_revoked_device_once(AppState& state) {
  DsState& ds = state.ds();
  if (ds.revoked_device_read) return;
  // Set before the read, so a file that cannot be read is tried once and not on each query.
  ds.revoked_device_read = true;
  if (!ds.revoked_device) ds.revoked_device = read_revoked_device(revoked_device_file(state));
}

}  // namespace

void clear_revoked_device_marker(AppState& state) {
  DsState& ds = state.ds();
  std::lock_guard lock(ds.revoked_device_mutex);
  ds.revoked_device.reset();
  // Without this a later query would read the file again and bring the marker back if the removal
  // below had failed.
  ds.revoked_device_read = true;
  std::error_code ignored;
  std::filesystem::remove(revoked_device_file(state), ignored);
}

void mark_device_revoked(AppState& state, std::string_view user_id, std::string_view device_id) {
  DsState& ds = state.ds();
  std::lock_guard lock(ds.revoked_device_mutex);
  // Memory is set first, so the marker holds for this run even if the record cannot be encoded or
  // written.
  ds.revoked_device = RevokedDevice(user_id, device_id);
  ds.revoked_device_read = true;
  const auto text = api::to_wire_text(RevokedDeviceRecord{.user_id = std::string(user_id), .device_id = std::string(device_id)});
  if (!text) return;
  if (auto written = write_private_file_atomic(revoked_device_file(state), *text); !written)
    diag_logf("[ds] could not keep the revoked-device record: {}", io_error_text(written.error()));
}

std::optional<RevokedDevice> revoked_device_marker(AppState& state) {
  DsState& ds = state.ds();
  std::lock_guard lock(ds.revoked_device_mutex);
  // The first call reads the file with the mutex held, so a mark or clear cannot slip in between
  // the read and the store.
  read_revoked_device_once(state);
  return ds.revoked_device;
}

// Both ids must match: a marker for the same user with another device id gives false.
bool is_device_revoked(AppState& state, std::string_view user_id, std::string_view device_id) {
  const auto marker = revoked_device_marker(state);
  return marker && marker->first == user_id && marker->second == device_id;
}

// The returned handle keeps its route alive after store_overlay_route has put in another, so a
// route is released only when its last reader lets go.
SharedOverlayRoute overlay_route(AppState& state) {
  OverlaySlot& slot = state.overlay_slot();
  std::lock_guard lock(slot.mutex);
  return slot.route;
}

OverlayMode overlay_route_mode(AppState& state) { return route_mode(overlay_route(state)); }

std::shared_ptr<const std::string> overlay_route_address(AppState& state) { return route_address(overlay_route(state)); }

void store_overlay_route(AppState& state, SharedOverlayRoute route) {
  SharedOverlayRoute released;
  {
    OverlaySlot& slot = state.overlay_slot();
    std::lock_guard lock(slot.mutex);
    released = std::exchange(slot.route, std::move(route));
  }
  // The earlier route goes outside the lock: its last release stops a shim.
}

}  // namespace venlox::core
