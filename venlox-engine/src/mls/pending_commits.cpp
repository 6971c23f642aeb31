#include "venlox/engine/mls/pending_commits.hpp"

#include "venlox/engine/catch_up_pass.hpp"
#include "venlox/engine/mls/ds_reads.hpp"

namespace venlox::engine::mls {

namespace asio = boost::asio;

asio::awaitable<core::CoreResult<std::string>> resolve_mls_conversation(std::shared_ptr<core::AppState> state,
                                                                       std::string conversation_id,
                                                                       std::string) {
  auto read_call = fetch_catch_up(state, conversation_id, false, false, false);
  auto view = co_await std::move(read_call);
  if (!view) co_return std::unexpected(std::move(view.error()));
  if (view->mls_group_id.empty()) co_return conversation_id;
  co_return std::move(view->mls_group_id);
}

asio::awaitable<core::CoreResult<void>> process_pending_commits(std::shared_ptr<core::AppState> state,
                                                                std::string conversation_id, std::string user_id) {
  auto resolve_call = resolve_mls_conversation(state, conversation_id, user_id);
  auto resolved = co_await std::move(resolve_call);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // The catch-up pass is the ingest's; until it lands this answers that it is not available.
  auto ingest_call = ingest_conversation_guarded(state, std::move(*resolved), std::move(user_id));
  co_return co_await std::move(ingest_call);
}

}  // namespace venlox::engine::mls
