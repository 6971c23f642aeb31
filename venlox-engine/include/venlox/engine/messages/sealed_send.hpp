#pragma once
// Posting a sealed envelope and sealing it again when the group was behind the commit
// log's head.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/messages/seal.hpp"

namespace venlox::engine::messages {

// A behind answer after this many posts ends the send.
inline constexpr int kSealAttempts = 4;

// What brings the conversation up to the log's head between two seals.
using ResealCatchUp = std::function<core::asio::awaitable<core::CoreResult<void>>(
    std::shared_ptr<core::AppState>, std::string conversation_id, std::string user_id)>;
// The guarded ingest of the conversation.
ResealCatchUp default_reseal_catch_up();

struct SealedEnvelope {
  std::string envelope_id;
  std::string conversation_id;
  std::string mls_key;
  std::string user_id;
  std::string label;  // the operation, for the log lines
  crypto::Bytes plaintext;
  // The fields sealed with it; a re-seal binds them again (with its own time when the
  // binding names none).
  EnvelopeBinding binding;
  SealedMessage sealed;
  std::optional<std::string> delete_token_hash;
};

// Posts the control envelope; on an "epoch_behind" answer logs "[messages] <label> for
// <conversation> sealed at (<generation>, <epoch>) but the log head is (<generation>,
// <epoch>) — catching up and re-sealing (attempt <n>)", catches up (a failure is logged
// "[messages] re-seal catch-up for <conversation> failed: <error>" and the re-seal goes
// on), seals again under the group lock and posts again with the same envelope id. After
// the fourth behind answer: "envelope for <conversation> could not be sealed at the log head
// after 4 attempts". Seal and post errors are returned as they are.
core::asio::awaitable<core::CoreResult<void>> send_sealed_with_reseal(std::shared_ptr<core::AppState> state,
                                                                      SealedEnvelope envelope,
                                                                      ResealCatchUp catch_up = default_reseal_catch_up());

// One post of the envelope as sealed now: accepted, behind the head, or the error.
using PostSealed = std::function<core::asio::awaitable<core::CoreResult<core::SendOutcome>>(const SealedEnvelope&)>;
// The control envelope's post to /v1/messages/send.
PostSealed post_control_envelope(std::shared_ptr<core::AppState> state);

// The loop above with any post; `envelope.sealed` holds the seal the accepted post carried.
// The catch-up between seals is run for `catch_up_key` (a conversation id or group key).
core::asio::awaitable<core::CoreResult<void>> post_with_reseal(std::shared_ptr<core::AppState> state,
                                                               SealedEnvelope& envelope, std::string catch_up_key,
                                                               ResealCatchUp catch_up, PostSealed post);

}  // namespace venlox::engine::messages
