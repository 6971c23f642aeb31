/*
 * Gathers the saved groups, direct message channels and preferences into one reply. The three
 * loads run one after another, and each may fail without stopping the rest: its key is then null
 * and the command still succeeds.
 */
#include "venlox/commands/start_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/dms/dm_channels.hpp"
#include "venlox/engine/groups/groups.hpp"
#include "venlox/engine/profiles/preferences.hpp"

namespace venlox::commands::start {

boost::asio::awaitable<Reply> get_saved_start(args::get_saved_start context) {
  auto state = context.managed<core::AppState>();
  auto groups_call = engine::groups::load_saved_user_groups(state, context.userId());
  auto groups = co_await std::move(groups_call);
  auto dms_call = engine::dms::list_saved_dm_channels(state, context.userId());
  auto dms = co_await std::move(dms_call);
  auto preferences_call = engine::profiles::saved_preferences(state);
  auto preferences = co_await std::move(preferences_call);
  ordered_json out = ordered_json::object();
  // Stays null if the load failed. A load that found no groups gives `[]` instead, so the
  // interface can tell the two apart.
  out["groups"] = nullptr;
  if (groups) {
    out["groups"] = ordered_json::array();
    for (const auto& group : *groups) out["groups"].push_back(engine::groups::group_with_channels_json(group));
  }
  out["dms"] = dms ? engine::dms::to_json(*dms) : ordered_json(nullptr);
  out["preferences"] = preferences ? ordered_json(*preferences) : ordered_json(nullptr);
  co_return out;
}

}  // namespace venlox::commands::start
