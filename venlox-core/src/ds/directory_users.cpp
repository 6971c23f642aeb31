#include "venlox/core/ds/directory_users.hpp"

namespace venlox::core {

namespace {
constexpr std::string_view kPath = "/v1/directory/users";

UserWire read_user(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"id", "username", "preferred_name", "avatar_url", "is_bot"}, failed);
  UserWire user;
  user.id = r.text("id");
  user.username = r.text("username");
  user.preferred_name = r.optional_text("preferred_name");
  user.avatar_url = r.optional_text("avatar_url");
  user.is_bot = r.boolean_or_false("is_bot");
  return user;
}
}  // namespace

api::ordered_json to_json(const DirectoryUsersRequest& request) {
  api::ordered_json out;
  out["user_ids"] = request.user_ids;
  out["identifier"] = text_or_null(request.identifier);
  out["block_check"] = request.block_check;
  return out;
}

DirectoryUsersResponse read_directory_users_response(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"users", "blocked"}, failed);
  DirectoryUsersResponse out;
  out.users = r.list<UserWire>("users", false, read_user);
  out.blocked = r.text_list("blocked", true);
  return out;
}

asio::awaitable<CoreResult<DirectoryUsersResponse>> ds_read_directory_users(std::shared_ptr<AppState> state,
                                                                             DirectoryUsersRequest request) {
  const std::string path(kPath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Write, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<DirectoryUsersResponse>(kPath, *text, read_directory_users_response);
}

asio::awaitable<CoreResult<std::vector<UserWire>>> read_directory_users(std::shared_ptr<AppState> state,
                                                                         std::vector<std::string> user_ids,
                                                                         std::optional<std::string> identifier) {
  if (user_ids.empty() && !identifier) co_return std::vector<UserWire>{};
  DirectoryUsersRequest request{.user_ids = std::move(user_ids), .identifier = std::move(identifier), .block_check = {}};
  auto ds_read_directory_users_call = ds_read_directory_users(state, std::move(request));
  auto answer = co_await std::move(ds_read_directory_users_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->users);
}

}  // namespace venlox::core
