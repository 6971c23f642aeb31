#pragma once
// The group sweep: one conversation's local group is checked against the delivery
// service's view and reconciled when it drifted; many conversations are caught up and
// swept with at most eight in flight. Next to it, the list of the other registered devices
// that a successor group is built for.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/tree_members.hpp"

namespace venlox::engine::mls {

inline constexpr std::size_t kSweepConcurrency = 8;
inline constexpr std::string_view kSweepTag = "[mls-sweep]";
inline constexpr std::string_view kBackstopTag = "[mls-backstop]";

// True when a reconcile ran and succeeded; false when the group had not drifted. The drift
// check's error comes back unchanged and unlogged: callers log it with their own tags.
boost::asio::awaitable<core::CoreResult<bool>> sweep_and_reconcile(std::shared_ptr<core::AppState> state,
                                                                   std::string conversation_id, std::string user_id);

// One conversation of a sweep over many. The backstop form skips the catch-up and only
// sweeps; every item of one run counts its reconciles into the same counter.
struct SweepItem {
  std::string conversation_id;
  std::string kind;  // "group" or "dm"
  std::string user_id;
  std::string tag;  // kSweepTag or kBackstopTag
  std::shared_ptr<core::AppState> state;
  std::shared_ptr<std::atomic<std::uint64_t>> reconciled_count;
  bool backstop = false;
};

// Runs every item, at most `limit` at a time, in list order: the conversation's catch-up
// (not for backstop items), then its sweep. Failures are one log line each and stop
// nothing; returns when every item has finished.
boost::asio::awaitable<void> sweep_all_conversations(std::vector<SweepItem> items, std::size_t limit);

// Every pair of the registered set but this device's own, in the set's order.
std::vector<DevicePair> other_registered_devices(const PairSet& pairs, const std::string& own_user_id,
                                                 const std::string& own_device_id);

}  // namespace venlox::engine::mls
