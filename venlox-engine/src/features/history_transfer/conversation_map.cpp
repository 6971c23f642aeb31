/*
 * Maps each conversation to its MLS group and DM flag, which the chunk import checks rows against,
 * by merging the user's directory with one catch-up answer per group, fetched in turn.
 */
#include "venlox/engine/history_transfer/conversation_map.hpp"

#include "venlox/engine/mls/directory_conversations.hpp"
#include "venlox/engine/mls/ds_reads.hpp"

namespace venlox::engine::history_transfer {

ConversationMap conversation_map_from(const core::DirectoryConversationsResponse& directory,
                                      const std::vector<std::pair<std::string, core::CatchUpResponse>>& groups) {
  ConversationMap map;
  for (const auto& [group_id, answer] : groups) {
    // Conversations left out here have their rows counted as skipped by store_chunk.
    if (!answer.authorized) continue;
    // An empty id in the answer falls back on the one asked for.
    const std::string& mls_group_id = answer.mls_group_id.empty() ? group_id : answer.mls_group_id;
    for (const auto& conversation_id : answer.conversation_ids) {
      map[conversation_id] = ConversationEntry{.mls_group_id = mls_group_id, .is_dm = false};
    }
  }
  // Written last, so an id also listed under a group ends as a DM, with itself as the MLS group
  // id.
  for (const auto& dm_id : directory.dm_ids) map[dm_id] = ConversationEntry{.mls_group_id = dm_id, .is_dm = true};
  return map;
}

asio::awaitable<core::CoreResult<ConversationMap>> load_conversation_map(std::shared_ptr<core::AppState> state,
                                                                         std::string user_id) {
  auto list_call = mls::list_user_conversations(state, std::move(user_id));
  auto directory = co_await std::move(list_call);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  std::vector<std::pair<std::string, core::CatchUpResponse>> groups;
  groups.reserve(directory->group_ids.size());
  for (const auto& group_id : directory->group_ids) {
    auto catch_up_call = mls::fetch_catch_up(state, group_id, false, false, false);
    auto answer = co_await std::move(catch_up_call);
    // One failure ends the load: with a partial map, the import would skip that group's rows and
    // still advance past their chunk.
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    groups.emplace_back(group_id, std::move(*answer));
  }
  co_return conversation_map_from(*directory, groups);
}

}  // namespace venlox::engine::history_transfer
