#pragma once
// Which conversation a message belongs to, and which reactions a set of messages carries.
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

struct MessageLookupRequest {
  std::string message_id;  // empty when only reactions are wanted
  std::optional<std::string> user_id;
  std::vector<std::string> reactions_for;
};
api::ordered_json to_json(const MessageLookupRequest& request);

struct ReactionWire {
  std::string emoji;
  std::vector<std::string> user_ids;
  friend bool operator==(const ReactionWire&, const ReactionWire&) = default;
};
struct MessageReactions {
  std::string message_id;
  std::vector<ReactionWire> reactions;
  friend bool operator==(const MessageReactions&, const MessageReactions&) = default;
};
struct MessageLookupResponse {
  std::optional<std::string> conversation_id;
  std::vector<MessageReactions> reactions;
};
MessageLookupResponse read_message_lookup_response(const api::JsonValue& value, bool& failed);

// POST /v1/messages/lookup, class Read.
asio::awaitable<CoreResult<MessageLookupResponse>> ds_lookup_messages(std::shared_ptr<AppState> state,
                                                                       MessageLookupRequest request);

// The reactions of the messages, as the server grouped them; nothing is sent for no ids.
asio::awaitable<CoreResult<std::vector<MessageReactions>>> lookup_message_reactions(std::shared_ptr<AppState> state,
                                                                                     std::vector<std::string> message_ids);

}  // namespace venlox::core
