#pragma once
// Before anything is sealed into a conversation's group: the conversation's state as the
// delivery service sees it (read with this device's owed cursors riding along), and the
// group brought up to the log's head. A sender that is no longer a member is stopped here.
#include <memory>
#include <string>

#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/messages/owed_cursors.hpp"

namespace venlox::engine::messages {

// The catch-up read of one conversation without envelopes (direct-message record,
// membership version and block state asked for), carrying this device's owed cursors and
// clearing those the answer acknowledged; refreshes the conversation-to-group map.
core::asio::awaitable<core::CoreResult<core::CatchUpResponse>> read_conversation_state(
    std::shared_ptr<core::AppState> state, std::string conversation_id);

struct PreSealState {
  std::string mls_group_id;  // as the delivery service names it ("<key>" or "<key>#g<n>")
  std::string mls_key;       // the id the group is kept and locked under
  CatchUpSummary summary;
};

// The MLS group id from the conversation-to-group map or a first read; the group's
// catch-up (its failure only logged "[messages] <tag>: catch_up_mls_group for <group id>:
// <error>"), whose view of this conversation, when it read one, replaces the first read; a
// read of the state when neither gave one. NotAMember ("you are not a
// member of this conversation") when an answer is not authorized; a read's error as is.
core::asio::awaitable<core::CoreResult<PreSealState>> pre_seal_catch_up(std::shared_ptr<core::AppState> state,
                                                                        std::string conversation_id,
                                                                        std::string user_id, std::string tag);

}  // namespace venlox::engine::messages
