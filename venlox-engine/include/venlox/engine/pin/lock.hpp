#pragma once
// Locking: back to the PIN screen without signing out. What an unlock or a new PIN put in
// memory goes (keys, last unlock, recent link approvals, media token, staged attachments,
// the open database); the keystore, the database file and the accounts index stay.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"

namespace venlox::engine {

// Cannot fail; locking a locked state succeeds.
boost::asio::awaitable<void> lock(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine
