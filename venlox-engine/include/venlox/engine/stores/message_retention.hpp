#pragma once
// How many days messages stay in this device's database: one number in ui_state, applied
// at once when set and again at every opening of the database.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

// Stores, applies and gives the freed pages back; only 0, 30, 90 and 365 are accepted:
// "invalid message_retention_days <days>: must be one of [0, 30, 90, 365]".
core::CoreResult<void> set_message_retention_days(core::db::Connection& db, std::int64_t days);

// Both fail with "local database not open" while no database is open.
boost::asio::awaitable<core::CoreResult<void>> set_message_retention(std::shared_ptr<core::AppState> state,
                                                                     std::int64_t days);
boost::asio::awaitable<core::CoreResult<std::int64_t>> get_message_retention(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine
