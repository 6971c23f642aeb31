#pragma once
// Rejoining a conversation's current group without a Welcome: the GroupInfo the members
// publish is read from the delivery service, checked against the roster and the members'
// certified devices, turned into an external commit and submitted to the commit log. A
// pending Welcome is waited for instead, a confirmed local group is never replaced, a
// stored group that does not read is never joined over, and a lost epoch race is retried
// a bounded number of times.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/catch_up_marker.hpp"

namespace venlox::engine::mls {

// How a join that did not fail ended. A lost race is not an outcome: it is retried.
enum class ExternalJoinOutcome : std::uint8_t {
  Joined,             // the commit was accepted (or found in the log) and the group is stored
  DeferredToWelcome,  // a Welcome for this device is waiting; nothing was done
  AlreadyConfirmed,   // a confirmed local group exists at the GroupInfo's generation
  Unreadable,         // a stored group of the conversation does not read; nothing was done
};
std::string_view external_join_outcome_name(ExternalJoinOutcome outcome);

inline constexpr int kExternalJoinAttempts = 5;

// The join itself; the caller holds the conversation's group lock. Waits first for a
// catch-up pass in flight (none inside the pass, which hands its marker). Errors: "device_id
// not set", the conversation-state read's, "no GroupInfo stored for <conversation> — cannot
// external-join", the GroupInfo's base64 and decoding errors, not_signed_in, the builder's
// refusals, a submission error when the commit did not land, and "external-join for
// <conversation>: epoch contention, exhausted 5 attempts".
boost::asio::awaitable<core::CoreResult<ExternalJoinOutcome>> external_join_group(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id,
    CatchUpMarker marker = {});

// The join under the conversation's group lock (and the state lock), taken here; the
// join's result, or the lock's error when it could not be taken.
boost::asio::awaitable<core::CoreResult<ExternalJoinOutcome>> external_join_group_locked(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id);

}  // namespace venlox::engine::mls
