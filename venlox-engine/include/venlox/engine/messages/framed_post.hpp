#pragma once
// Posting a framed record (a block the sender built whole, such as a Discord claim record)
// as a new message of a conversation: the pre-seal catch-up, the check that runs only when
// the group's membership version moved, the seal under the group lock and the post with
// its re-seals.
#include <memory>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/messages/delete_envelope.hpp"

namespace venlox::engine::messages {

// Where the conversation stands, as its catch-up read before sealing gave it.
struct ConversationPlace {
  std::string group_id;  // the MLS group's key: a channel's group
  bool channel = false;  // the conversation is a channel of that group
  friend bool operator==(const ConversationPlace&, const ConversationPlace&) = default;
};
ConversationPlace conversation_place(const PreSealState& pre_seal);

struct FramedPost {
  std::string message_id;
};

// A look at the place before anything is sealed; its error ends the post with nothing sent.
using PlaceCheck = std::function<core::CoreResult<void>(const ConversationPlace&)>;

// Posts `framed` (padded already) from `sender_id`; `tag` names the caller in log lines.
// Errors: the catch-up's (NotAMember included), the check's, not_signed_in, the seal's and
// the post's.
core::asio::awaitable<core::CoreResult<FramedPost>> post_framed_message(std::shared_ptr<core::AppState> state,
                                                                        std::string conversation_id,
                                                                        std::string sender_id, crypto::Bytes framed,
                                                                        std::string tag, PlaceCheck before_seal = {});

}  // namespace venlox::engine::messages
