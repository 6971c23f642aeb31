#pragma once
// The bridge's commands after the setup has a link: the preview of the linked server against
// the group, the apply of an admin's choice (channels made, the bridge bot granted them, the
// relay configured, the session marked configured), and the two ways to end it on this device:
// reset forgets the session, unlink first ends the link at the relay.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/bots/approve.hpp"
#include "venlox/engine/bots/approval_checks.hpp"
#include "venlox/engine/discord_bridge/bridge_plan.hpp"
#include "venlox/engine/discord_bridge/relay_client.hpp"
#include "venlox/engine/discord_bridge/setup_session.hpp"
#include "venlox/engine/groups/groups.hpp"

namespace venlox::engine::discord_bridge {

// What the preview and the apply start from.
struct BridgeContext {
  std::string user_id;
  groups::GroupWithChannels group;
  StoredSession session;
};

// The acting user, the group's record when that user is its admin, and the group's stored
// session (`discord_link_not_found` without one).
boost::asio::awaitable<core::CoreResult<BridgeContext>> load_bridge_context(std::shared_ptr<core::AppState> state,
                                                                            std::string group_id);

// The context and the relay's preview of its link, as both the preview and the apply begin.
struct LinkedServer {
  BridgeContext context;
  RelayPreviewResult relay;
};
boost::asio::awaitable<core::CoreResult<LinkedServer>> load_linked_server(std::shared_ptr<core::AppState> state,
                                                                          std::string group_id);

// The answer of `discord_bridge_preview`; the session's `guild_name` follows the server's name.
boost::asio::awaitable<core::CoreResult<api::ordered_json>> discord_bridge_preview(std::shared_ptr<core::AppState> state,
                                                                                   std::string group_id);

// The outside steps of an apply, one at a time, so that the order of the work and what a
// failure leaves can be seen apart from the services.
class BridgeApplySteps {
 public:
  virtual ~BridgeApplySteps() = default;
  // The new category's id.
  virtual boost::asio::awaitable<core::CoreResult<std::string>> create_category(std::string name) = 0;
  // The new text channel's id.
  virtual boost::asio::awaitable<core::CoreResult<std::string>> create_channel(
      std::string name, std::optional<std::string> description, std::optional<std::string> category_id) = 0;
  // The bot's current App approval; none when the bot has no App.
  virtual boost::asio::awaitable<core::CoreResult<std::optional<bots::ApprovedApp>>> find_bot_app(
      std::string bot_user_id) = 0;
  virtual boost::asio::awaitable<core::CoreResult<void>> approve_app(bots::ApproveBotAppInput input) = 0;
};

// The device's own steps: the group's channel calls as `user_id`, the App read and approval.
std::unique_ptr<BridgeApplySteps> device_apply_steps(std::shared_ptr<core::AppState> state, std::string group_id,
                                                     std::string user_id);

// Creates what the selected channels lack, in plan order (a category that fails skips its
// channel, and the next channel of it tries again), maps each selected channel that now has a
// group channel, and extends the bot's channel grants by the mapped channels (no request when
// nothing is new). Failures are entries of the result, never its end.
boost::asio::awaitable<DiscordBridgeApplyResult> apply_bridge_mapping(BridgeApplySteps& steps,
                                                                      const BridgeContext& context,
                                                                      const import::ParsedExport& server,
                                                                      const std::vector<std::string>& requested);

// The whole apply: the preview read again, the mapping, the relay configured with it and the
// history choice, then the session marked configured.
boost::asio::awaitable<core::CoreResult<api::ordered_json>> discord_bridge_apply(std::shared_ptr<core::AppState> state,
                                                                                 std::string group_id,
                                                                                 DiscordBridgeApplyInput input);

// Deletes the group's stored session (none stored is no error); `not_signed_in` without an open
// account database.
boost::asio::awaitable<core::CoreResult<void>> delete_bridge_session(std::shared_ptr<core::AppState> state,
                                                                     std::string group_id);
// Forgets the group's setup on this device; nothing leaves it.
boost::asio::awaitable<core::CoreResult<void>> discord_bridge_reset(std::shared_ptr<core::AppState> state,
                                                                    std::string group_id);
// Ends the link at the relay (a link it no longer knows counts as ended), then forgets the
// session; a relay that cannot be reached leaves the session in place.
boost::asio::awaitable<core::CoreResult<void>> discord_bridge_unlink(std::shared_ptr<core::AppState> state,
                                                                     std::string group_id);

}  // namespace venlox::engine::discord_bridge
