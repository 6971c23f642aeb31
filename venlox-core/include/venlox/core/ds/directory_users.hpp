#pragma once
// Users looked up by id or by one identifier (a typed username), with a block check.
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

api::ordered_json to_json(const DirectoryUsersRequest& request);

DirectoryUsersResponse read_directory_users_response(const api::JsonValue& value, bool& failed);

// POST /v1/directory/users, class Write (never resent).
asio::awaitable<CoreResult<DirectoryUsersResponse>> ds_read_directory_users(std::shared_ptr<AppState> state,
                                                                             DirectoryUsersRequest request);

// The users of the ids and the identifier; nothing is sent when both are empty.
asio::awaitable<CoreResult<std::vector<UserWire>>> read_directory_users(std::shared_ptr<AppState> state,
                                                                         std::vector<std::string> user_ids,
                                                                         std::optional<std::string> identifier);

}  // namespace venlox::core
