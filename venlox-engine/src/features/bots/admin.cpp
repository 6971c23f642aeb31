/*
 * Deletes a bot or revokes one of its host devices, then brings the group's membership in line.
 * Both operations first find the bot among the user's groups, which yields the group id needed at
 * the end, then ask the service for the change, and reconcile the group only once the service has
 * accepted it. The first failure ends the operation.
 */
#include "venlox/engine/bots/admin.hpp"

#include <utility>
#include <variant>

#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/engine/bots/directory.hpp"

namespace venlox::engine::bots {

namespace {
namespace asio = boost::asio;

// The group's MLS membership brought in line after the change; the change set is dropped.
asio::awaitable<core::CoreResult<void>> follow_the_change(std::shared_ptr<core::AppState> state, std::string group_id,
                                                          std::string user_id) {
  // An error from here reaches the caller after the service has already made its change, so it
  // does not mean that the deletion or revocation was undone.
  auto reconcile_call = catch_up_and_reconcile_group(std::move(state), std::move(group_id), std::move(user_id));
  auto reconciled = co_await std::move(reconcile_call);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  co_return core::CoreResult<void>{};
}
}  // namespace

asio::awaitable<core::CoreResult<void>> delete_bot(std::shared_ptr<core::AppState> state, std::string bot_user_id) {
  // The id is passed as a copy because the request below still needs it.
  auto find_call = find_bot_in_my_groups(state, bot_user_id);
  auto found = co_await std::move(find_call);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  // The user id is copied here and moved only in the last step, which uses it again.
  const core::DeleteBotRequest request{.bot_user_id = std::move(bot_user_id), .user_id = *user_id};
  auto post_call = core::ds_post_only(state, std::string(core::kBotsDeletePath), core::RequestClass::Write,
                                      api::to_wire_json(request));
  if (auto posted = co_await std::move(post_call); !posted) co_return std::unexpected(std::move(posted.error()));
  auto follow_call = follow_the_change(state, std::move(found->group_id), std::move(*user_id));
  co_return co_await std::move(follow_call);
}

asio::awaitable<core::CoreResult<void>> revoke_bot_host(std::shared_ptr<core::AppState> state, std::string bot_user_id,
                                                        std::string device_id) {
  auto find_call = find_bot_in_my_groups(state, bot_user_id);
  auto found = co_await std::move(find_call);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Whether the device is one of the bot's is the service's to say: the listed hosts may be
  // out of date by the time the revocation arrives.
  auto revoke_call = core::ds_revoke_device(
      state, core::RevokeDeviceRequest{.device_id = std::move(device_id), .user_id = std::move(bot_user_id)});
  auto revoked = co_await std::move(revoke_call);
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));
  // The call itself can succeed and still report that there was no such device. That becomes
  // BotHostGone, and the group is not reconciled because nothing changed.
  if (std::holds_alternative<core::DeviceRevokedNotFound>(*revoked)) {
    co_return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::BotHostGone, std::string(kNoSuchBotHost)));
  }
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto follow_call = follow_the_change(state, std::move(found->group_id), std::move(*user_id));
  co_return co_await std::move(follow_call);
}

}  // namespace venlox::engine::bots
