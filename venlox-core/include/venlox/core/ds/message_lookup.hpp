#pragma once
// Which conversation a message belongs to, and which reactions a set of messages carries.
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

api::ordered_json to_json(const MessageLookupRequest& request);

MessageLookupResponse read_message_lookup_response(const api::JsonValue& value, bool& failed);

// POST /v1/messages/lookup, class Read.
asio::awaitable<CoreResult<MessageLookupResponse>> ds_lookup_messages(std::shared_ptr<AppState> state,
                                                                       MessageLookupRequest request);

// The reactions of the messages, as the server grouped them; nothing is sent for no ids.
asio::awaitable<CoreResult<std::vector<MessageReactions>>> lookup_message_reactions(std::shared_ptr<AppState> state,
                                                                                     std::vector<std::string> message_ids);

inline constexpr std::string_view kReactionAddPath = "/v1/reactions/add";
inline constexpr std::string_view kReactionRemovePath = "/v1/reactions/remove";

// POST of a reaction change to `path` (one of the two above), class Write; a 2xx answer is
// success and its body is not read.
asio::awaitable<CoreResult<void>> ds_change_reaction(std::shared_ptr<AppState> state, std::string path,
                                                     ReactionRequest request);

}  // namespace venlox::core
