#pragma once
// The delivery service's list of a user's conversations: the group conversation ids and the
// direct-message conversation ids, and, when a second user is named, the direct message
// the two share. Records shared with the testbed.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kDirectoryConversationsPath = "/v1/directory/conversations";

struct DirectoryConversationsRequest {
  std::optional<std::string> user_id;
  std::optional<std::string> dm_with_user_id;  // written as null when absent
  friend bool operator==(const DirectoryConversationsRequest&, const DirectoryConversationsRequest&) = default;
};

struct DirectoryConversationsResponse {
  std::vector<std::string> group_ids;
  std::vector<std::string> dm_ids;
  std::optional<std::string> dm_with;
  friend bool operator==(const DirectoryConversationsResponse&, const DirectoryConversationsResponse&) = default;
};

const api::WireRecord<DirectoryConversationsRequest>& wire_record(std::type_identity<DirectoryConversationsRequest>);
const api::WireRecord<DirectoryConversationsResponse>& wire_record(
    std::type_identity<DirectoryConversationsResponse>);

// POST /v1/directory/conversations (resent once after a connection failure).
asio::awaitable<CoreResult<DirectoryConversationsResponse>> ds_directory_conversations(
    std::shared_ptr<AppState> state, DirectoryConversationsRequest request);

}  // namespace venlox::core
