/*
 * Asks the delivery service's directory for a user's conversations and flattens the answer into
 * one list of references tagged by type.
 */
#include "venlox/engine/mls/directory_conversations.hpp"

namespace venlox::engine::mls {

asio::awaitable<core::CoreResult<core::DirectoryConversationsResponse>> fetch_directory_conversations(
    std::shared_ptr<core::AppState> state, core::DirectoryConversationsRequest request) {
  auto read_call = core::ds_directory_conversations(state, std::move(request));
  co_return co_await std::move(read_call);
}

asio::awaitable<core::CoreResult<core::DirectoryConversationsResponse>> list_user_conversations(
    std::shared_ptr<core::AppState> state, std::string user_id) {
  // Leaving dm_with_user_id empty asks without naming a direct-message partner.
  core::DirectoryConversationsRequest request{.user_id = std::move(user_id), .dm_with_user_id = std::nullopt};
  auto fetch_call = fetch_directory_conversations(state, std::move(request));
  co_return co_await std::move(fetch_call);
}

// Groups come first, then direct messages, each in the order of the answer. Nothing is merged: an
// id present in both lists yields two entries with different tags.
std::vector<ConversationRef> conversation_refs(const core::DirectoryConversationsResponse& response) {
  std::vector<ConversationRef> out;
  out.reserve(response.group_ids.size() + response.dm_ids.size());
  for (const auto& id : response.group_ids) out.push_back({id, "group"});
  for (const auto& id : response.dm_ids) out.push_back({id, "dm"});
  return out;
}

}  // namespace venlox::engine::mls
