#pragma once
// Before something is sealed into a conversation's group the group should be in step with
// the delivery service. The sweep that makes sure of it is costly, so a record per MLS group
// (kept under the group's MLS key, which a group and its channels share) decides when it is
// due: the edit, delete and framed-record paths (strict) run it only when the membership
// version they were handed moved; the send path (loose) also runs it once the last
// check is ten minutes old. The check never fails its caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/group_sweep.hpp"

namespace venlox::engine::mls {

enum class PreSealMode : std::uint8_t { Strict, Loose };

// In the loose mode an unchanged state is checked again after this long.
inline constexpr std::chrono::seconds kPreSealRecheckAfter{600};

// Whether a check is due for the group kept under `mls_key` with `mark` at `now`; when it is, the entry
// is recorded (time, mark) before the answer. The caller holds the tracker's lock.
bool pre_seal_check_needed(core::PreSealTracker& tracker, std::string_view mls_key,
                           std::optional<std::int64_t> mark, std::chrono::steady_clock::time_point now,
                           PreSealMode mode);

// The sweep and reconcile of one group; true when it reconciled.
using PreSealSweep = std::function<boost::asio::awaitable<core::CoreResult<bool>>(
    std::shared_ptr<core::AppState>, std::string mls_key, std::string user_id)>;

// Runs the sweep; a failure is logged "[mls-backstop] pre-seal check for <group>:
// <error>" and clears the entry's mark, so the next check with any mark is due.
boost::asio::awaitable<void> run_pre_seal_check(std::shared_ptr<core::AppState> state, std::string mls_key,
                                                std::string user_id, PreSealSweep sweep = sweep_and_reconcile);

// The decision in `mode` under the tracker's lock at the slots' clock, then the sweep when
// due: sends ask loose, edits, deletes and framed records strict.
boost::asio::awaitable<void> maybe_pre_seal_check(std::optional<std::int64_t> mark, PreSealMode mode,
                                                  std::shared_ptr<core::AppState> state, std::string mls_key,
                                                  std::string user_id, PreSealSweep sweep = sweep_and_reconcile);

}  // namespace venlox::engine::mls
