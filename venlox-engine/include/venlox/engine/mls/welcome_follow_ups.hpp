#pragma once
// What is left after a welcome poll: topping up this device's key packages, bringing the
// groups just joined up to date with a self-update each (the first three), re-joining the
// conversations whose Welcome was unusable, and the full key-package rotation when the
// sign-in path asks for one. Every failure is logged; nothing is returned.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"

namespace venlox::engine::mls {

// At most this many joined groups are self-updated right after a poll; the sweep reaches the rest.
inline constexpr std::size_t kPostJoinSelfUpdateLimit = 3;

// Runs with the state lock held by the caller (the replenishment and rotation take it again).
boost::asio::awaitable<void> welcome_follow_ups(std::shared_ptr<core::AppState> state, std::string user_id,
                                                std::string device_id, WelcomePollOutcome outcome,
                                                WelcomePollContext context);

// The background task's body: the state lock, then the follow-ups.
boost::asio::awaitable<void> follow_ups_task(std::shared_ptr<core::AppState> state, std::string user_id,
                                             std::string device_id, WelcomePollOutcome outcome);

// Starts the follow-ups as a background task under the state lock; an outcome without work
// starts nothing. Returns at once.
void spawn_welcome_follow_ups(std::shared_ptr<core::AppState> state, std::string user_id, std::string device_id,
                              WelcomePollOutcome outcome);

}  // namespace venlox::engine::mls
