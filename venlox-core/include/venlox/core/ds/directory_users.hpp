#pragma once
// Users looked up by id or by one identifier (a typed username), with a block check.
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

struct DirectoryUsersRequest {
  std::vector<std::string> user_ids;
  std::optional<std::string> identifier;
  std::vector<std::string> block_check;
};
api::ordered_json to_json(const DirectoryUsersRequest& request);

struct UserWire {
  std::string id;
  std::string username;
  std::optional<std::string> preferred_name;
  std::optional<std::string> avatar_url;
  bool is_bot = false;
  friend bool operator==(const UserWire&, const UserWire&) = default;
};

struct DirectoryUsersResponse {
  std::vector<UserWire> users;
  std::vector<std::string> blocked;
};
DirectoryUsersResponse read_directory_users_response(const api::JsonValue& value, bool& failed);

// POST /v1/directory/users, class Write (never resent).
asio::awaitable<CoreResult<DirectoryUsersResponse>> ds_read_directory_users(std::shared_ptr<AppState> state,
                                                                             DirectoryUsersRequest request);

// The users of the ids and the identifier; nothing is sent when both are empty.
asio::awaitable<CoreResult<std::vector<UserWire>>> read_directory_users(std::shared_ptr<AppState> state,
                                                                         std::vector<std::string> user_ids,
                                                                         std::optional<std::string> identifier);

}  // namespace venlox::core
