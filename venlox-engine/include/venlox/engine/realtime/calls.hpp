#pragma once
// One-to-one calls: the signalling around a call room. The caller invites the other user
// through that user's inbox room (every client of the user stays connected to it); either side
// withdraws or declines the invitation the same way. Both go through the delivery service's
// relay, never straight into a room, and neither keeps state: the call is its id and room name
// in the two interfaces. The start, which warms up the caller's voice connection to the call
// room meanwhile, is the voice call's (`voice/call/call_start.hpp`).
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::realtime {

inline constexpr std::chrono::seconds kCancelRetryWait{1};

// A fresh call id: a ULID of the wall clock's milliseconds (0 before 1970) and 80 random bits
// of its own, so two ids of one millisecond are unrelated.
core::CoreResult<std::string> new_call_id();
std::string call_room_name(std::string_view call_id);    // "call-<id>"
std::string inbox_room_name(std::string_view user_id);   // "inbox-<user id>"

// The invitation and the cancellation as realtime events, keys in ascending byte order.
nlohmann::ordered_json call_invite_event(std::string_view call_id, std::string_view room_name,
                                         std::string_view caller_id, std::string_view caller_username);
nlohmann::ordered_json call_canceled_event(std::string_view call_id);

// Withdraws or declines call `call_id` towards `other_user_id`. Whether a device received it
// does not matter; a transient relay failure is retried once after a second.
boost::asio::awaitable<core::CoreResult<void>> cancel_call(std::shared_ptr<core::AppState> state,
                                                           std::string other_user_id, std::string call_id);

}  // namespace venlox::engine::realtime
