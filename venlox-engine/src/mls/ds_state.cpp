/*
 * Reads the delivery service's state for a single conversation. Callers start from
 * conversation_state_query, switch on the optional parts they need and hand the query to
 * fetch_conversation_state, which adds user and device and picks the matching entry from the
 * answer.
 */
#include "venlox/engine/mls/ds_state.hpp"

#include <fmt/format.h>

#include "venlox/core/ds/ds_post.hpp"

namespace venlox::engine::mls {

// Starts with the optional extras off: no GroupInfo blob, no commit lookup and no `since`. A
// generation of nullopt names none in particular.
core::ConversationStateQuery conversation_state_query(std::string_view conversation_id,
                                                      std::optional<std::int64_t> generation) {
  return core::ConversationStateQuery{.conversation_id = std::string(conversation_id),
                                      .generation = generation,
                                      .since = std::nullopt,
                                      .want_group_info_blob = false,
                                      .commit_at_epoch = std::nullopt};
}

core::CoreResult<core::ConversationState> conversation_state_entry(core::ConversationStateResponse response,
                                                                    std::string_view conversation_id) {
  // Matches by id instead of taking the first entry, so an answer for another conversation is
  // never mistaken for this one. With duplicates the first match wins; with no match the result is
  // an error.
  for (auto& entry : response.states) {
    if (entry.conversation_id == conversation_id) return std::move(entry);
  }
  return std::unexpected(
      core::CoreError::message(fmt::format("conversation-state returned no entry for {}", conversation_id)));
}

asio::awaitable<core::CoreResult<core::ConversationState>> fetch_conversation_state(
    std::shared_ptr<core::AppState> state, core::ConversationStateQuery query) {
  // Copied up front because the query is moved into the request before the answer can be matched.
  const std::string conversation_id = query.conversation_id;
  std::optional<std::string> device_id = co_await state->ds().device_id.get();
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  core::ConversationStateRequest request{
      .queries = {std::move(query)}, .user_id = std::move(*user_id), .device_id = std::move(device_id)};
  auto read_call = core::ds_conversation_state(state, std::move(request));
  auto response = co_await std::move(read_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return conversation_state_entry(std::move(*response), conversation_id);
}

}  // namespace venlox::engine::mls
