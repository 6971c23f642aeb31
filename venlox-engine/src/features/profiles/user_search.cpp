/*
 * Looks a user up in the directory by username, passing an empty id list, and returns the first
 * row, an empty optional when there is none, or the read's error; also gives a profile its wire
 * JSON form.
 */
#include "venlox/engine/profiles/user_search.hpp"

#include "venlox/core/ds/directory_users.hpp"

namespace venlox::engine::profiles {

boost::asio::awaitable<core::CoreResult<std::optional<core::UserWire>>> search_user_by_username(
    std::shared_ptr<core::AppState> state, std::string username) {
  auto read_call = core::read_directory_users(std::move(state), {}, std::move(username));
  auto users = co_await std::move(read_call);
  if (!users) co_return std::unexpected(users.error());
  if (users->empty()) co_return std::optional<core::UserWire>();
  co_return std::optional<core::UserWire>(std::move(users->front()));
}

api::ordered_json user_profile_json(const core::UserWire& user) { return api::to_wire_json(user); }

}  // namespace venlox::engine::profiles
