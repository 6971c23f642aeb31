#pragma once
// Users' public profiles read from the directory, and the signed-in user's own profile
// change. A read by id carries the names into the local user cache and, when it shows
// that the signed-in user's handle changed on another device, into the accounts index.
// The own change goes to the server first; only once it is accepted does the cache row
// (when there is one) and the accounts index follow.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/profile_calls.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::profiles {

// The users of `user_ids` (sorted, duplicates dropped) in the directory's order; an empty
// list sends nothing. The answer is cached before it is returned.
boost::asio::awaitable<core::CoreResult<std::vector<core::UserWire>>> get_user_profiles(
    std::shared_ptr<core::AppState> state, std::vector<std::string> user_ids);
boost::asio::awaitable<core::CoreResult<std::optional<core::UserWire>>> get_user_profile(
    std::shared_ptr<core::AppState> state, std::string user_id);

// The directory's users carried into the cache and, for the signed-in user, the accounts
// index ("[profile] accounts index not updated after a remote rename: ..." on failure).
boost::asio::awaitable<void> apply_fetched_profiles(std::shared_ptr<core::AppState> state,
                                                    const std::vector<core::UserWire>& users);

// Sends the change as given (nothing checked or trimmed here: the server decides). Once
// accepted, an existing cache row takes the new handle (renewed) and display name (NULL
// when blank), and a new handle reaches the accounts index.
boost::asio::awaitable<core::CoreResult<void>> update_user_profile(std::shared_ptr<core::AppState> state,
                                                                   core::ProfileUpdateRequest change);

}  // namespace venlox::engine::profiles
