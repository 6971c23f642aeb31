#pragma once
// What the read state of one account session keeps in memory: whether a push of the read
// positions is waiting to start, and the lock that keeps two sync passes from overlapping.
#include <atomic>
#include <memory>

#include "venlox/core/runtime.hpp"
#include "venlox/core/transient_mutex.hpp"

namespace venlox::core {

class AppState;

struct ReadStateSlots {
  explicit ReadStateSlots(asio::any_io_executor) {}
  // Set while a push task is scheduled and has not yet started its pass.
  std::atomic<bool> read_cursor_push_pending{false};
  // Held by a sync pass from start to end.
  TransientAsyncMutex read_cursor_sync_lock;
};

std::shared_ptr<ReadStateSlots> read_state_slots_of(AppState& state);

}  // namespace venlox::core
