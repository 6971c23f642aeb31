#pragma once
// After a "membership_changed" notice: catch the conversation's local group up with the
// delivery service and, when somebody left, take out a leaf that no device should hold any
// more. Started in the background by the room task; nobody waits for it.
//
// Notices often come in bursts (several members joining, a notice in the group's room and
// another in the inbox). Sweeps of one conversation therefore never overlap: notices that come
// while the conversation's sweep runs are folded into one more run after it, a leave run when
// any of them was a leave. A conversation without a local group is not swept at all: there is
// nothing of ours to catch up or to clean.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"

namespace venlox::engine::realtime {

boost::asio::awaitable<void> membership_sweep_task(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                   std::string user_id, bool leave);

// The conversations whose sweep is running, with what came in meanwhile.
class SweepQueue {
 public:
  // True when no sweep of the conversation runs: the caller runs them. Otherwise the notice
  // is folded into the run that follows the current one.
  bool enter(const std::string& conversation_id, bool leave);
  // After a run: the leave flag of one more run when notices came in meanwhile; none ends the
  // caller's turn and the conversation leaves the queue.
  std::optional<bool> next(const std::string& conversation_id);
  // A turn that ended early (its run threw or was cancelled): the conversation leaves the
  // queue, and what was folded into it is dropped; the next notice starts a fresh turn.
  void abandon(const std::string& conversation_id);

 private:
  struct Folded {
    bool again = false;
    bool leave = false;
  };
  std::mutex lock_;
  std::map<std::string, Folded> running_;
};

using SweepRun = std::function<boost::asio::awaitable<void>(std::string conversation_id, bool leave)>;
using LocalGroupCheck = std::function<boost::asio::awaitable<bool>(std::string conversation_id)>;

// Runs the sweep for the notice unless one of the conversation runs already (then the notice
// is folded into it), and the folded ones after it; each run only while a local group exists.
boost::asio::awaitable<void> run_coalesced_sweeps(SweepQueue& queue, std::string conversation_id, bool leave,
                                                  LocalGroupCheck has_local_group, SweepRun run);

// The session's: its queue, its account database and `membership_sweep_task`.
boost::asio::awaitable<void> coalesced_membership_sweep(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                        std::string user_id, bool leave);

}  // namespace venlox::engine::realtime
