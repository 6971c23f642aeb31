#include "venlox/engine/messages/sealed_send.hpp"

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/ingest_run.hpp"

namespace venlox::engine::messages {

ResealCatchUp default_reseal_catch_up() {
  return [](std::shared_ptr<core::AppState> state, std::string conversation_id,
            std::string user_id) -> core::asio::awaitable<core::CoreResult<void>> {
    auto ingest_call = ingest_conversation_guarded(std::move(state), std::move(conversation_id), std::move(user_id),
                                                   IngestContext{});
    co_return co_await std::move(ingest_call);
  };
}

PostSealed post_control_envelope(std::shared_ptr<core::AppState> state) {
  return [state](const SealedEnvelope& envelope) -> core::asio::awaitable<core::CoreResult<core::SendOutcome>> {
    auto send_call = core::ds_send_message(
        state, control_envelope_request(envelope.envelope_id, envelope.conversation_id, envelope.sealed,
                                        envelope.delete_token_hash));
    co_return co_await std::move(send_call);
  };
}

core::asio::awaitable<core::CoreResult<void>> post_with_reseal(std::shared_ptr<core::AppState> state,
                                                               SealedEnvelope& envelope, std::string catch_up_key,
                                                               ResealCatchUp catch_up, PostSealed post) {
  for (int attempt = 1;; ++attempt) {
    auto send_call = post(envelope);
    auto outcome = co_await std::move(send_call);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    const auto* behind = std::get_if<core::EpochBehind>(&*outcome);
    if (!behind) co_return core::CoreResult<void>{};
    if (attempt >= kSealAttempts) break;
    core::diag_logf(
        "[messages] {} for {} sealed at ({}, {}) but the log head is ({}, {}) \u2014 catching up and re-sealing "
        "(attempt {})",
        envelope.label, envelope.conversation_id, envelope.sealed.generation, envelope.sealed.epoch,
        behind->head_generation, behind->head_epoch, attempt);
    auto catch_up_call = catch_up(state, catch_up_key, envelope.user_id);
    auto caught_up = co_await std::move(catch_up_call);
    if (!caught_up) {
      core::diag_logf("[messages] re-seal catch-up for {} failed: {}", catch_up_key, caught_up.error().display());
    }
    auto seal_call = seal_under_group_lock(state, envelope.mls_key, envelope.plaintext, envelope.binding);
    auto sealed = co_await std::move(seal_call);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    envelope.sealed = std::move(*sealed);
  }
  co_return std::unexpected(core::CoreError::message(fmt::format(
      "envelope for {} could not be sealed at the log head after {} attempts", envelope.conversation_id, kSealAttempts)));
}

core::asio::awaitable<core::CoreResult<void>> send_sealed_with_reseal(std::shared_ptr<core::AppState> state,
                                                                      SealedEnvelope envelope, ResealCatchUp catch_up) {
  const std::string key = envelope.conversation_id;
  auto post = post_control_envelope(state);
  auto send_call = post_with_reseal(std::move(state), envelope, key, std::move(catch_up), std::move(post));
  co_return co_await std::move(send_call);
}

}  // namespace venlox::engine::messages
