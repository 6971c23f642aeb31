#include "venlox/engine/pin/lock.hpp"

#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/engine/account/known_accounts.hpp"

namespace venlox::engine {

boost::asio::awaitable<void> lock(std::shared_ptr<core::AppState> state) {
  auto& account = state->account();
  auto gate = co_await account.unlock_gate.lock();
  // The page's media go first: an answer in flight stops before the keys are put away.
  auto media_call = core::end_media_access(*state);
  co_await std::move(media_call);
  co_await state->unlocked_keys().set(std::nullopt);
  co_await account.last_unlock.set(std::nullopt);
  {
    auto guard = co_await account.recent_link_approvals.mutex.lock();
    account.recent_link_approvals.entries.clear();
  }
  core::clear_staged_attachments(state->process().staged());
  auto close_call = close_local_database(state);
  co_await std::move(close_call);
}

}  // namespace venlox::engine
