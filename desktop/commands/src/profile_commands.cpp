/*
 * Looks up and updates user profiles and stores preferences, with the engine doing the work on the
 * shared AppState. Single lookups reply with a profile or null, the list lookup replies with an
 * array, and the writing commands reply null. Errors become failure replies, except in the
 * preferences read, which has no error path.
 */
#include "venlox/commands/profile_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/profiles/preferences.hpp"
#include "venlox/engine/profiles/user_profiles.hpp"
#include "venlox/engine/profiles/user_search.hpp"

namespace venlox::commands::profiles {

boost::asio::awaitable<Reply> search_user_by_username(args::search_user_by_username context) {
  auto search_call = engine::profiles::search_user_by_username(context.managed<core::AppState>(), context.username());
  auto found = co_await std::move(search_call);
  if (!found) co_return failure(found.error());
  // An unknown username is answered with null and not with an error, so the caller must test for
  // it. The check also guards the double dereference below.
  if (!*found) co_return ordered_json(nullptr);
  co_return engine::profiles::user_profile_json(**found);
}

boost::asio::awaitable<Reply> get_user_profile(args::get_user_profile context) {
  auto read_call = engine::profiles::get_user_profile(context.managed<core::AppState>(), context.userId());
  auto found = co_await std::move(read_call);
  if (!found) co_return failure(found.error());
  // Follows the same rule as the username search: null means no such profile, while a failure
  // means the lookup itself did not work.
  if (!*found) co_return ordered_json(nullptr);
  co_return engine::profiles::user_profile_json(**found);
}

boost::asio::awaitable<Reply> get_user_profiles(args::get_user_profiles context) {
  auto read_call = engine::profiles::get_user_profiles(context.managed<core::AppState>(), context.userIds());
  auto users = co_await std::move(read_call);
  if (!users) co_return failure(users.error());
  // Starts as an array so that no matches give [] and not null.
  ordered_json out = ordered_json::array();
  // Profiles are added in the order the engine returned them. Nothing here lines them up with the
  // requested ids, so match them by their contents and not by position.
  for (const auto& user : *users) out.push_back(engine::profiles::user_profile_json(user));
  co_return out;
}

boost::asio::awaitable<Reply> update_user_profile(args::update_user_profile context) {
  // The request is filled by field name, so a mix-up between the text fields would show at the
  // call. Arguments are passed through unchanged; deciding what an absent one means is left to the
  // engine.
  auto update_call = engine::profiles::update_user_profile(
      context.managed<core::AppState>(), core::ProfileUpdateRequest{.user_id = context.userId(),
                                                                    .username = context.username(),
                                                                    .preferred_name = context.preferredName(),
                                                                    .phone = context.phone(),
                                                                    .avatar_url = context.avatarUrl()});
  auto updated = co_await std::move(update_call);
  if (!updated) co_return failure(updated.error());
  co_return ordered_json(nullptr);
}

boost::asio::awaitable<Reply> save_preferences(args::save_preferences context) {
  auto save_call = engine::profiles::save_preferences(context.managed<core::AppState>(), context.userId(),
                                                      context.preferencesJson());
  auto saved = co_await std::move(save_call);
  if (!saved) co_return failure(saved.error());
  co_return ordered_json(nullptr);
}

boost::asio::awaitable<Reply> get_preferences(args::get_preferences context) {
  auto read_call = engine::profiles::get_preferences(context.managed<core::AppState>(), context.userId());
  // The awaited value goes straight into the reply, with no error or missing-value branch, so a
  // caller cannot tell those cases apart through a failure.
  co_return ordered_json(co_await std::move(read_call));
}

}  // namespace venlox::commands::profiles
