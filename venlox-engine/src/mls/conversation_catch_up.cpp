#include "venlox/engine/mls/conversation_catch_up.hpp"

#include "venlox/engine/mls/pending_commits.hpp"

namespace venlox::engine::mls {

boost::asio::awaitable<core::CoreResult<void>> catch_up_mls_group(std::shared_ptr<core::AppState> state,
                                                                  std::string conversation_id, std::string user_id) {
  auto replay_call = process_pending_commits(std::move(state), std::move(conversation_id), std::move(user_id));
  co_return co_await std::move(replay_call);
}

}  // namespace venlox::engine::mls
