#pragma once
// How the delivery service sees one conversation's MLS group: authorization and membership,
// a waiting Welcome, the generation and log head, the commit-log rows with their gaps and
// pruning, optionally the published GroupInfo or one epoch's commit, and the identities the
// listed commits added. The read changes no local state; each caller decides what the
// answer means.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

namespace asio = boost::asio;

// A query for the conversation at `generation` (none: as the service sees it), with no
// `since`, no GroupInfo and no commit asked for; callers set those fields themselves.
core::ConversationStateQuery conversation_state_query(std::string_view conversation_id,
                                                      std::optional<std::int64_t> generation);

// The entry of `states` that describes `conversation_id`, the first such when several do.
// Another conversation's entry is never taken: its commit log would drive a replay into
// the wrong group. None: "conversation-state returned no entry for <conversation id>".
core::CoreResult<core::ConversationState> conversation_state_entry(core::ConversationStateResponse response,
                                                                    std::string_view conversation_id);

// POST /v1/mls/conversation-state for the one query, signed for the signing user and this
// device; the entry of the queried conversation. Errors: the signing user's, "ds_post
// serialize: ..", ds_post's, the status error, "ds_post /v1/mls/conversation-state decode: ..",
// and the no-entry error above.
asio::awaitable<core::CoreResult<core::ConversationState>> fetch_conversation_state(
    std::shared_ptr<core::AppState> state, core::ConversationStateQuery query);

}  // namespace venlox::engine::mls
