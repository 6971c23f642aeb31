#pragma once
// The welcome poll that was asked for while it could not run (inside a catch-up pass or a
// running poll) and is made up after a conversation's ingest. Two made-up polls never run
// at once, and a poll that finds the debt already paid does nothing.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"

namespace venlox::engine::mls {

// Runs the owed poll for the signed-in user when one is owed and the task may poll; a
// failure is logged "[mls] owed welcome poll: {}" and dropped.
boost::asio::awaitable<void> run_owed_welcome_poll(std::shared_ptr<core::AppState> state, std::string device_id,
                                                   WelcomePollContext context);

}  // namespace venlox::engine::mls
