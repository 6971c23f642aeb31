#include "venlox/commands/profile_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/profiles/user_search.hpp"

namespace venlox::commands::profiles {

boost::asio::awaitable<Reply> search_user_by_username(args::search_user_by_username context) {
  auto search_call = engine::profiles::search_user_by_username(context.managed<core::AppState>(), context.username());
  auto found = co_await std::move(search_call);
  if (!found) co_return failure(found.error());
  if (!*found) co_return ordered_json(nullptr);
  co_return engine::profiles::user_profile_json(**found);
}

}  // namespace venlox::commands::profiles
