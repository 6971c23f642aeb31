#pragma once
// A history copy advances in runs: one run takes one transfer from where its row stands to
// its next resting point, an ended state or 'paused' (the other device did not answer in
// time); the next run starts from the same row. At most one run owns a transfer in a process;
// a second run of it follows the owner and forwards the views it reads.
//
// Two process-wide signals tie the runs together: transfer_progress_signal (pulsed after each
// progress report and when an owner lets go) and transfer_wake_signal (the realtime
// "history_transfer" event and a cancel), which cuts a role's backoff wait short.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"
#include "venlox/engine/realtime/notifier.hpp"

namespace venlox::engine::history_transfer {

// What the user interface sees of a transfer, always built afresh from its stored row.
struct TransferView {
  std::string transfer_id;
  std::string role;  // "source" or "receiver"
  std::string peer_device_id;
  std::optional<std::string> peer_device_name;
  std::string via;
  std::string state;
  std::uint32_t chunks_done = 0;
  std::uint64_t rows_done = 0;
  std::uint64_t rows_skipped = 0;
  std::uint32_t deferred_conversations = 0;
  std::optional<std::uint64_t> estimated_total;
  std::optional<std::string> error;
  std::string updated_at;
  friend bool operator==(const TransferView&, const TransferView&) = default;
};

TransferView transfer_view_from_row(const TransferLocalRow& row);
// One compact object, the thirteen keys in order, an absent value as null.
api::ordered_json transfer_view_json(const TransferView& view);
// A compact array of views ("[]" when empty).
api::ordered_json transfer_views_json(const std::vector<TransferView>& views);

// Takes each view of a run; a failure (a closed channel, say) is ignored.
using ProgressSink = std::shared_ptr<std::function<std::expected<void, std::string>(const TransferView&)>>;
ProgressSink ignoring_sink();

// The clock of the runs' waits: the steady clock, or one a test drives.
class TransferClock {
 public:
  virtual ~TransferClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits until `limit` has passed or `ticket` is woken; true when woken.
  virtual asio::awaitable<bool> wait(realtime::Notifier::Ticket& ticket, std::chrono::nanoseconds limit) = 0;
};

// The runs of one process: who owns which (device id, transfer id), the progress signal and
// the clock. One per process context.
class TransferRuns {
 public:
  TransferRuns();
  bool claim(const std::string& device_id, const std::string& transfer_id);
  void release(const std::string& device_id, const std::string& transfer_id);
  bool is_active(const std::string& device_id, const std::string& transfer_id);
  realtime::Notifier& progress_signal() { return progress_; }
  TransferClock& clock() { return *clock_; }
  void set_clock(std::shared_ptr<TransferClock> clock) { clock_ = std::move(clock); }

 private:
  std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> active_;
  realtime::Notifier progress_;
  std::shared_ptr<TransferClock> clock_;
};

TransferRuns& transfer_runs(core::AppState& state);
realtime::Notifier& transfer_progress_signal(core::AppState& state);
realtime::Notifier& transfer_wake_signal(core::AppState& state);

// Ownership of one (device, transfer) pair; letting go removes the pair and pulses the progress
// signal, also when the owning run is abandoned at an await point.
class RunClaim {
 public:
  RunClaim(std::shared_ptr<core::AppState> state, std::string device_id, std::string transfer_id)
      : state_(std::move(state)), device_id_(std::move(device_id)), transfer_id_(std::move(transfer_id)) {}
  RunClaim(RunClaim&& other) noexcept
      : state_(std::move(other.state_)), device_id_(std::move(other.device_id_)),
        transfer_id_(std::move(other.transfer_id_)) {}
  RunClaim& operator=(RunClaim&&) = delete;
  ~RunClaim() { release_run(); }
  void release_run();

 private:
  std::shared_ptr<core::AppState> state_;
  std::string device_id_;
  std::string transfer_id_;
};

std::optional<RunClaim> claim_run(const std::shared_ptr<core::AppState>& state, const std::string& device_id,
                                  const std::string& transfer_id);
bool is_run_active(core::AppState& state, const std::string& device_id, const std::string& transfer_id);

// A role's wait for the other device: the delay doubles from 200 ms up to 2 s; the window
// since `started` ends the waiting after 60 s (120 s when patient).
struct Backoff {
  std::chrono::nanoseconds delay = std::chrono::milliseconds(200);
  std::chrono::steady_clock::time_point started;
};
Backoff fresh_backoff(core::AppState& state);
// True when the role gives up waiting; false after one wait (cut short by the wake signal).
asio::awaitable<bool> wait_for_peer(std::shared_ptr<core::AppState> state, Backoff& backoff, bool patient);

// This device's signed-in user and id: "no active user for DS request signing", or
// "device_id not set — sign-in incomplete".
asio::awaitable<core::CoreResult<std::pair<std::string, std::string>>> current_user_and_device(
    std::shared_ptr<core::AppState> state);

asio::awaitable<core::CoreResult<TransferLocalRow>> load_transfer_row(std::shared_ptr<core::AppState> state,
                                                                      std::string transfer_id);
asio::awaitable<core::CoreResult<TransferView>> load_transfer_view(std::shared_ptr<core::AppState> state,
                                                                   std::string transfer_id);
asio::awaitable<core::CoreResult<TransferView>> report_progress(std::shared_ptr<core::AppState> state,
                                                                std::string transfer_id, ProgressSink sink);
asio::awaitable<core::CoreResult<void>> end_transfer(std::shared_ptr<core::AppState> state, std::string transfer_id,
                                                     TransferState state_after, std::optional<std::string> error);
asio::awaitable<core::CoreResult<TransferView>> fail_transfer(std::shared_ptr<core::AppState> state,
                                                              std::string transfer_id, std::string reason,
                                                              ProgressSink sink);
asio::awaitable<core::CoreResult<TransferView>> pause_transfer(std::shared_ptr<core::AppState> state,
                                                               std::string transfer_id, ProgressSink sink);

// The two roles (source_role.cpp, destination_role.cpp): each takes the transfer as far as it
// can in one run and returns the view of its last report.
asio::awaitable<core::CoreResult<TransferView>> run_source(std::shared_ptr<core::AppState> state, std::string user_id,
                                                           std::string device_id, std::string transfer_id,
                                                           ProgressSink progress);
asio::awaitable<core::CoreResult<TransferView>> run_destination(std::shared_ptr<core::AppState> state,
                                                                std::string user_id, std::string device_id,
                                                                std::string transfer_id, ProgressSink progress);

asio::awaitable<core::CoreResult<TransferView>> run_transfer(std::shared_ptr<core::AppState> state,
                                                             std::string transfer_id, ProgressSink sink);
// A run whose views go nowhere; a failure is logged once.
asio::awaitable<void> background_run(std::shared_ptr<core::AppState> state, std::string transfer_id);
void spawn_background_run(const std::shared_ptr<core::AppState>& state, std::string transfer_id);

}  // namespace venlox::engine::history_transfer
