#pragma once
// The signed-in user's conversations as the delivery service lists them now, each with the MLS
// group that carries it. History is copied only for conversations whose group both devices
// hold, and both name conversations by these ids. Built afresh from the service every time;
// nothing of it is stored.
#include <map>
#include <memory>
#include <string>

#include "venlox/core/ds/catch_up_snapshot.hpp"
#include "venlox/core/ds/directory_conversations_call.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::engine::history_transfer {

namespace asio = boost::asio;

struct ConversationEntry {
  std::string mls_group_id;
  bool is_dm = false;
  friend bool operator==(const ConversationEntry&, const ConversationEntry&) = default;
};
using ConversationMap = std::map<std::string, ConversationEntry>;

// The map from the directory's lists and each group's catch-up answer (in the directory's
// order): a group's channels under its MLS group id (the group id when the answer names
// none), nothing of a group the user is not authorized for, each direct message under its own
// id. A later entry for an id replaces an earlier one.
ConversationMap conversation_map_from(const core::DirectoryConversationsResponse& directory,
                                      const std::vector<std::pair<std::string, core::CatchUpResponse>>& groups);

// One directory read and one catch-up read per group; any failure ends it with that error.
asio::awaitable<core::CoreResult<ConversationMap>> load_conversation_map(std::shared_ptr<core::AppState> state,
                                                                         std::string user_id);

}  // namespace venlox::engine::history_transfer
