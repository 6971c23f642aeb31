#pragma once
// Moving a conversation to the current cipher suite. A group cannot change its suite, so
// the conversation gets a successor group (the next generation, starting at epoch 0) with
// every registered device of its members, and this device adopts it once the delivery
// service accepted the successor's opening commit. Every reason to postpone answers "not
// moved" so a later sweep tries again: a lineage not fully read, a snapshot that leaves
// this device out, a device without a current-suite key package, a lost race.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/catch_up_marker.hpp"
#include "venlox/engine/mls/tree_members.hpp"

namespace venlox::engine::mls {

// New groups and key packages use this suite (decimal 82).
inline constexpr std::uint16_t kCurrentSuite = 0x0052;

// The first device of the claim list that holds no key package in the current suite;
// none when every device can be claimed.
std::optional<DevicePair> first_without_key_package(const std::vector<DevicePair>& claim_list,
                                                    const std::vector<DevicePair>& holders);

// True when the snapshot leaves this device out although it should list it (a non-empty
// roster and a known device id).
bool snapshot_omits_this_device(const PairSet& snapshot, bool roster_empty, const std::string& user_id,
                                const std::string& device_id);

// One move of the conversation to the current suite: true when this device now reads and
// writes the successor generation, false when the move was postponed, or the error of a
// read, a lock or the submission. `marker` tells whether the caller runs inside the
// catch-up pass, which it then must not wait for.
boost::asio::awaitable<core::CoreResult<bool>> migrate_to_current_suite(std::shared_ptr<core::AppState> state,
                                                                        std::string conversation_id,
                                                                        std::string user_id,
                                                                        CatchUpMarker marker = {});

// The move after the catch-up: under the conversation's group lock, the group must still
// be at `generation` on an older suite and drained to the service's head; then the roster's
// devices are claimed and the successor is opened.
boost::asio::awaitable<core::CoreResult<bool>> migrate_caught_up(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id, std::string user_id,
                                                                 std::int64_t generation);

// Deletes the local state of a successor that was not adopted; a failure is logged
// "[mls] migrate: discarding successor {} for {}: {}" and the orphan stays invisible.
boost::asio::awaitable<void> discard_migration_successor(std::shared_ptr<core::AppState> state,
                                                         std::string conversation_id, std::int64_t generation);

}  // namespace venlox::engine::mls
