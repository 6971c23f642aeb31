#pragma once
// The whole road of a delete envelope: the pre-seal catch-up, the group joined when this
// device has none, the throttled check, the seal under the group lock, the delete token's
// hash, the 'own' record and the post with its re-seals.
#include <functional>
#include <memory>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/messages/pre_seal_catch_up.hpp"
#include "venlox/engine/messages/sealed_send.hpp"

namespace venlox::engine::messages {

struct SentDelete {
  std::string envelope_id;
  PreSealState pre_seal;
};

struct ConversationSeal {
  PreSealState pre_seal;
  SealedMessage sealed;
};

// A look at what the pre-seal read found before anything is sealed; its error stops the
// post with nothing sealed.
using BeforeSeal = std::function<core::CoreResult<void>(const PreSealState&)>;

// Everything before a post: the pre-seal catch-up for `user_id` (its tag `label`), the
// caller's look at it, the group joined from outside when this device has none, the
// throttled check, and the seal under the group lock with `binding`. Errors: the catch-up's
// (NotAMember included), the look's, not_signed_in, the external join's and the seal's.
core::asio::awaitable<core::CoreResult<ConversationSeal>> seal_for_conversation(std::shared_ptr<core::AppState> state,
                                                                                std::string conversation_id,
                                                                                std::string user_id,
                                                                                crypto::Bytes plaintext,
                                                                                std::string label,
                                                                                EnvelopeBinding binding,
                                                                                BeforeSeal before_seal = {});

// Seals a control envelope for `user_id` under a new ULID and posts it with its re-seals
// (the road below, for a sender already known).
core::asio::awaitable<core::CoreResult<SentDelete>> seal_and_post_envelope(std::shared_ptr<core::AppState> state,
                                                                           std::string conversation_id,
                                                                           std::string user_id,
                                                                           crypto::Bytes plaintext, std::string label,
                                                                           ResealCatchUp catch_up,
                                                                           BeforeSeal before_seal = {});

// Seals and posts a delete envelope (its plaintext built by the caller) under a new ULID.
// The 'own' record stays even when the post fails. Errors: the pre-seal catch-up's
// (NotAMember included), not_signed_in, the external join's, the seal's and the post's.
core::asio::awaitable<core::CoreResult<SentDelete>> seal_and_send_delete(
    std::shared_ptr<core::AppState> state, std::string conversation_id, crypto::Bytes plaintext, std::string label,
    ResealCatchUp catch_up = default_reseal_catch_up());

}  // namespace venlox::engine::messages
