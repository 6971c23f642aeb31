#pragma once
// Starting a one-to-one call: the invitation relayed into the callee's inbox room (the
// signalling is realtime's, `realtime/calls.hpp`) while this device's voice connection to the
// new call room warms up, so that the join after the callee's answer is quick.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::voice {

struct StartCallResult {
  std::string call_id;
  std::string room_name;
};

// Invites `callee_id`: relays the invitation into the callee's inbox room while the caller's
// connection to the call room warms up, and answers once both have ended. A relay that
// reached no device of the callee is the error "call_unreachable: no device of the callee
// is online"; any other relay error is answered unchanged.
boost::asio::awaitable<core::CoreResult<StartCallResult>> start_call(std::shared_ptr<core::AppState> state,
                                                                     std::string callee_id, std::string caller_id,
                                                                     std::string caller_username);

}  // namespace venlox::engine::voice
