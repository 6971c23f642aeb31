#pragma once
// The conversations a user belongs to, as the delivery service's directory lists them: the
// group conversations and the direct messages, and the references the catch-up of all
// groups walks.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/ds/directory_conversations_call.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

namespace asio = boost::asio;

// POST /v1/directory/conversations as the request says; every failure is returned as is.
asio::awaitable<core::CoreResult<core::DirectoryConversationsResponse>> fetch_directory_conversations(
    std::shared_ptr<core::AppState> state, core::DirectoryConversationsRequest request);

// The conversations of `user_id` alone.
asio::awaitable<core::CoreResult<core::DirectoryConversationsResponse>> list_user_conversations(
    std::shared_ptr<core::AppState> state, std::string user_id);

// One conversation of an answer: its id (borrowed from the answer) and "group" or "dm".
struct ConversationRef {
  std::string_view conversation_id;
  std::string_view kind;
  friend bool operator==(const ConversationRef&, const ConversationRef&) = default;
};

// The group ids in order, then the direct-message ids in order.
std::vector<ConversationRef> conversation_refs(const core::DirectoryConversationsResponse& response);

}  // namespace venlox::engine::mls
