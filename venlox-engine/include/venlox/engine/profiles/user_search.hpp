#pragma once
// Finding one user by the handle (or id) someone typed: the directory is asked for that exact
// text and its first record is the answer. A lookup writes nothing locally: no cache row, no
// participant name, no accounts index entry.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::profiles {

// The first user the directory returns for `username` (sent unchanged: not trimmed, not
// case-folded), or none when it knows nobody by that text.
boost::asio::awaitable<core::CoreResult<std::optional<core::UserWire>>> search_user_by_username(
    std::shared_ptr<core::AppState> state, std::string username);

// The profile record the interface reads: id, username, preferred_name, avatar_url, is_bot.
api::ordered_json user_profile_json(const core::UserWire& user);

}  // namespace venlox::engine::profiles
