/*
 * Loads what both the preview and the apply start from, and answers the preview.
 * load_bridge_context finds the signing user, checks that the user may administer the bridge and
 * reads the stored session; load_linked_server then asks the relay. The first failure ends the
 * chain, so the relay is not contacted for someone who fails the admin check or for a group
 * without a session.
 */
#include <fmt/format.h>

#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/discord_bridge/bridge_commands.hpp"
#include "venlox/engine/discord_bridge/relay_client.hpp"

namespace venlox::engine::discord_bridge {

namespace asio = boost::asio;

// The admin check comes before the session is read, so a user who is refused learns nothing about
// whether a setup exists.
asio::awaitable<core::CoreResult<BridgeContext>> load_bridge_context(std::shared_ptr<core::AppState> state,
                                                                     std::string group_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto admin_call = require_bridge_admin(state, *user, group_id);
  auto group = co_await std::move(admin_call);
  if (!group) co_return std::unexpected(std::move(group.error()));
  auto load_call = load_bridge_session(state, group_id);
  auto session = co_await std::move(load_call);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // A read that worked but found no session is reported like a link the relay does not know.
  if (!*session) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::DiscordLinkNotFound));
  co_return BridgeContext{.user_id = std::move(*user), .group = std::move(*group), .session = std::move(**session)};
}

asio::awaitable<core::CoreResult<LinkedServer>> load_linked_server(std::shared_ptr<core::AppState> state,
                                                                   std::string group_id) {
  auto context_call = load_bridge_context(state, group_id);
  auto context = co_await std::move(context_call);
  if (!context) co_return std::unexpected(std::move(context.error()));
  // The session is passed by reference, so the context may be moved into the result only after the
  // relay has answered.
  auto preview_call = fetch_relay_preview(state, context->session);
  auto relay = co_await std::move(preview_call);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  co_return LinkedServer{.context = std::move(*context), .relay = std::move(*relay)};
}

asio::awaitable<core::CoreResult<api::ordered_json>> discord_bridge_preview(std::shared_ptr<core::AppState> state,
                                                                            std::string group_id) {
  auto linked_call = load_linked_server(state, group_id);
  auto linked = co_await std::move(linked_call);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  const RelayPreviewResult& relay = linked->relay;
  // Not const, because a new server name is written into it below.
  StoredSession& session = linked->context.session;
  // Until Discord has told the relay about the server there is nothing to propose, whatever
  // else the relay said.
  if (!relay.server) co_return pending_bridge_preview();
  api::ordered_json answer = bridge_preview_json(relay, linked->context.group);
  // Stored only when the name differs, so repeated previews of an unchanged server write nothing.
  if (session.guild_name != relay.server->name) {
    session.guild_name = relay.server->name;
    // A setup begun, reset or unlinked while the relay was asked stays as it is now.
    auto store_call = store_bridge_session_if_current(state, group_id, std::move(session));
    // Only a failed write ends the preview. When the session was no longer current and nothing was
    // written, the answer is still returned.
    if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
  }
  co_return answer;
}

}  // namespace venlox::engine::discord_bridge
