/*
 * Seals a control payload, such as a delete, for a conversation's MLS group and posts it as a new
 * envelope. Sealing follows a fixed order: catch up, let the caller object, make sure the group
 * exists locally, run the strict check, then seal under the group lock. Posting wraps that with an
 * envelope id created beforehand, and keeps the plaintext so that the send step can seal again.
 * The shorter entry point only finds the signing user first.
 */
#include "venlox/engine/messages/delete_envelope.hpp"

#include "venlox/api/ulid.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/messages/delete_token.hpp"
#include "venlox/engine/mls/external_join.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/pre_seal_check.hpp"

namespace venlox::engine::messages {

// Returns the catch-up result together with the sealed bytes, since the caller needs the MLS key
// that the catch-up found.
core::asio::awaitable<core::CoreResult<ConversationSeal>> seal_for_conversation(std::shared_ptr<core::AppState> state,
                                                                                std::string conversation_id,
                                                                                std::string user_id,
                                                                                crypto::Bytes plaintext,
                                                                                std::string label,
                                                                                EnvelopeBinding binding,
                                                                                BeforeSeal before_seal) {
  auto pre_seal_call = pre_seal_catch_up(state, conversation_id, user_id, label);
  auto pre_seal = co_await std::move(pre_seal_call);
  if (!pre_seal) co_return std::unexpected(std::move(pre_seal.error()));
  // The hook sees the conversation as the catch-up left it and can still stop the send: its error
  // is returned before any group is joined or anything is sealed.
  if (before_seal) {
    if (auto looked = before_seal(*pre_seal); !looked) co_return std::unexpected(std::move(looked.error()));
  }
  const std::string mls_key = pre_seal->mls_key;

  // The lookup has its own block so that the database mutex is free again before the join, which
  // suspends this coroutine.
  bool has_group = false;
  {
    auto& slot = *state->db();
    auto db_turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
    has_group = mls::has_mls_group(*slot.connection, mls_key);
  }
  // Sealing needs local group state, so a device without it joins from outside first. A failed
  // join ends the call.
  if (!has_group) {
    auto join_call = mls::external_join_group_locked(state, mls_key, user_id);
    auto joined = co_await std::move(join_call);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
  }

  // The mark stays empty when the summary has no membership version, and the check is then called
  // without one.
  std::optional<std::int64_t> mark;
  if (pre_seal->summary.membership_version) mark = static_cast<std::int64_t>(*pre_seal->summary.membership_version);
  auto check_call = mls::maybe_pre_seal_check(mark, mls::PreSealMode::Strict, state, mls_key, user_id);
  // Nothing is read from the outcome of the check, so the code goes on to seal once it finishes.
  co_await std::move(check_call);

  auto seal_call = seal_under_group_lock(state, mls_key, std::move(plaintext), std::move(binding));
  auto sealed = co_await std::move(seal_call);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  co_return ConversationSeal{.pre_seal = std::move(*pre_seal), .sealed = std::move(*sealed)};
}

// Passes no hook, so the seal goes ahead without a caller's look at the caught-up state.
core::asio::awaitable<core::CoreResult<SentDelete>> seal_and_send_delete(std::shared_ptr<core::AppState> state,
                                                                         std::string conversation_id,
                                                                         crypto::Bytes plaintext, std::string label,
                                                                         ResealCatchUp catch_up) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  // The state can be moved here because its last use in this function, the user lookup, has
  // already finished.
  auto post_call = seal_and_post_envelope(std::move(state), std::move(conversation_id), std::move(*user_id),
                                          std::move(plaintext), std::move(label), std::move(catch_up));
  co_return co_await std::move(post_call);
}

core::asio::awaitable<core::CoreResult<SentDelete>> seal_and_post_envelope(std::shared_ptr<core::AppState> state,
                                                                           std::string conversation_id,
                                                                           std::string user_id,
                                                                           crypto::Bytes plaintext, std::string label,
                                                                           ResealCatchUp catch_up,
                                                                           BeforeSeal before_seal) {
  // The id comes first because the binding, the token hash and the own-envelope record are all
  // built from it. Without random bytes the call ends before anything is sealed.
  auto envelope_id = api::new_ulid();
  if (!envelope_id) co_return std::unexpected(core::CoreError::crypto("no random bytes for an envelope id"));

  auto binding = control_envelope_binding(conversation_id, *envelope_id);
  // Plaintext and binding are passed as copies here. The originals go into the sealed envelope
  // below, where a reseal would need them.
  auto seal_call =
      seal_for_conversation(state, conversation_id, user_id, plaintext, label, binding, std::move(before_seal));
  auto sealed = co_await std::move(seal_call);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const std::string mls_key = sealed->pre_seal.mls_key;

  auto hash_call = envelope_delete_token_hash(*state, *envelope_id);
  std::optional<std::string> hash = co_await std::move(hash_call);

  {
    // The id is recorded as our own before the post, so the record is in place by the time the
    // service can hand the envelope back. A closed connection skips only this record, and a failed
    // post does not remove it.
    auto& slot = *state->db();
    auto db_turn = co_await slot.mutex.lock();
    if (slot.connection) remember_known_envelope(*slot.connection, *envelope_id, KnownEnvelopeKind::own);
  }

  // The catch-up callback goes along with the envelope because a reseal happens inside this call,
  // after the first seal is already done.
  auto send_call = send_sealed_with_reseal(state,
                                           SealedEnvelope{.envelope_id = *envelope_id,
                                                          .conversation_id = conversation_id,
                                                          .mls_key = mls_key,
                                                          .user_id = user_id,
                                                          .label = label,
                                                          .plaintext = std::move(plaintext),
                                                          .binding = std::move(binding),
                                                          .sealed = std::move(sealed->sealed),
                                                          .delete_token_hash = std::move(hash)},
                                           std::move(catch_up));
  auto sent = co_await std::move(send_call);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The catch-up state is moved out only now, after the send has succeeded, so the caller can go
  // on with the same state the seal used.
  co_return SentDelete{.envelope_id = std::move(*envelope_id), .pre_seal = std::move(sealed->pre_seal)};
}

}  // namespace venlox::engine::messages
