/*
 * Lets a device answer another device's request for a history transfer, by approving or declining
 * it. Approval keeps a fixed order: find the checked request, settle the PIN question, spend the
 * link grace, derive the key, store the acceptance, and only then tell the service. The service's
 * answer decides what becomes of the stored row: it carries on, is ended as expired or failed, or
 * is offered again by a background run. A decline goes to the service first and is recorded here
 * afterwards. The recent link approvals are shared account state, read and erased under their own
 * mutex.
 */
#include "venlox/engine/history_transfer/approval.hpp"

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/hybrid_kem.hpp"
#include "command_support.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/pending_requests.hpp"
#include "venlox/engine/history_transfer/sources_and_request.hpp"
#include "venlox/engine/pin/pin_check.hpp"

namespace venlox::engine::history_transfer {

namespace {

using core::CoreError;
using core::CoreErrorCode;
using core::CoreResult;

// Used both as the error stored with the ended transfer and as the message to the caller, so the
// two read alike.
constexpr std::string_view kNoLongerApprovable = "The request can no longer be approved.";

// Makes a link approval good for one approval at most. Erasing an id that has no entry does
// nothing, so this can also run after a typed PIN.
asio::awaitable<void> spend_link_grace(std::shared_ptr<core::AppState> state, std::string device_id) {
  auto& recent = state->account().recent_link_approvals;
  auto guard = co_await recent.mutex.lock();
  recent.entries.erase(device_id);
}

// The acceptance of one checked request with the key it yields; the key wipes itself.
struct Acceptance {
  crypto::Bytes acc_bytes;
  crypto::Bytes acc_sig;
  crypto::SecretBytes transfer_key;
};

// Encapsulates to the request's two public keys, which yields a shared secret and the two values
// the requester needs to reach the same secret. Those values go into the signed acceptance, while
// the secret is used only to derive the key. The acceptance is not stored or sent here; that is
// left to the caller.
asio::awaitable<CoreResult<Acceptance>> accept_request(std::shared_ptr<core::AppState> state, const std::string& user_id,
                                                       const std::string& device_id, const VerifiedRequest& request) {
  auto x25519 = decode_b64_field("kem_pub_x25519", request.req.kem_pub_x25519);
  if (!x25519) co_return std::unexpected(std::move(x25519.error()));
  auto mlkem = decode_b64_field("kem_pub_mlkem", request.req.kem_pub_mlkem);
  if (!mlkem) co_return std::unexpected(std::move(mlkem.error()));
  auto encapsulated = crypto::hybrid_encapsulate(*x25519, *mlkem);
  // A field can be valid base64 and still not hold a usable key; such a request ends here.
  if (!encapsulated) {
    co_return std::unexpected(CoreError::message("request keys unusable: " +
                                                 std::string(crypto::fmt_transfer_crypto_error(encapsulated.error()))));
  }
  // The hash of the request bytes ties the acceptance to this exact request, not just to its
  // transfer id.
  const Acc acc{.transfer_id = request.pending.transfer_id,
                .src_device_id = device_id,
                .dst_device_id = request.req.dst_device_id,
                .req_hash = sha256_hex(request.req_bytes),
                .kem_ct_x25519 = api::base64_encode(encapsulated->ephemeral_pub),
                .kem_ct_mlkem = api::base64_encode(encapsulated->ciphertext)};
  auto acc_bytes = encode_acc(acc);
  if (!acc_bytes) co_return std::unexpected(std::move(acc_bytes.error()));
  // The signature covers these encoded bytes, and the same bytes are later stored and posted. They
  // must be reused as they are: a fresh encoding that differed in one byte would no longer match
  // the signature.
  auto sign_call = sign_as_device(state, user_id, device_id, kAccLabel, *acc_bytes);
  auto acc_sig = co_await std::move(sign_call);
  if (!acc_sig) co_return std::unexpected(std::move(acc_sig.error()));
  // The acceptance bytes are one of the inputs, so the key can only be derived after the encoding.
  // The other side needs the same four inputs to arrive at the same key.
  crypto::SecretBytes key = derive_transfer_key(encapsulated->shared_secret.view(), request.pending.transfer_id,
                                                request.req_bytes, *acc_bytes);
  co_return Acceptance{.acc_bytes = std::move(*acc_bytes), .acc_sig = std::move(*acc_sig), .transfer_key = std::move(key)};
}

// The source's row of a checked request, without key material.
NewTransferRow source_row(const VerifiedRequest& request, TransferState state) {
  // Serves both answers: store_acceptance adds the key and the acceptance to this row, while a
  // decline stores it as it is.
  return NewTransferRow{.transfer_id = request.pending.transfer_id,
                        .role = TransferRole::src,
                        .peer_device_id = request.req.dst_device_id,
                        .peer_device_name = request.requester.device_name,
                        .via = request.req.via,
                        .state = state,
                        .req = request.req_bytes};
}

// Writes the row as transferring before the service has heard of the acceptance, so that the key
// is still at hand if the answer gets lost.
asio::awaitable<CoreResult<void>> store_acceptance(std::shared_ptr<core::AppState> state,
                                                   const VerifiedRequest& request, const Acceptance& acceptance) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in_error());
  NewTransferRow row = source_row(request, TransferState::transferring);
  row.transfer_key = acceptance.transfer_key.view();
  // A view into the acceptance's own buffer, not a copy, so the acceptance has to outlive the
  // insert. The caller keeps it until this call is done.
  row.acc = crypto::ByteView(acceptance.acc_bytes);
  co_return insert_transfer_local(*slot.connection, row);
}

// Runs after the service has accepted, so a failure is logged and does not affect the approval.
// For a request that came by link, the metadata reads "via=link".
asio::awaitable<void> post_approval_event(std::shared_ptr<core::AppState> state, std::string user_id,
                                          const VerifiedRequest& request) {
  auto event_call = core::ds_post_security_event(state, core::SecurityEventBody{.kind = "history_transfer_approved",
                                                                                .device_id = request.req.dst_device_id,
                                                                                .metadata = "via=" + request.req.via,
                                                                                .user_id = std::move(user_id)});
  if (auto posted = co_await std::move(event_call); !posted) {
    core::diag_logf("[history-transfer] security event (approve) failed (non-fatal): {}", posted.error().display());
  }
}

// The declined request's row: this device's record that it answered. A row stored meanwhile
// (an approval that raced the decline) is left as it is.
asio::awaitable<CoreResult<void>> record_decline(std::shared_ptr<core::AppState> state, const VerifiedRequest& request) {
  auto& slot = *state->db();
  // The lookup and the insert share one turn, so no other holder of the mutex can store a row for
  // this transfer between them.
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in_error());
  auto existing = load_transfer_local(*slot.connection, request.pending.transfer_id);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (*existing) co_return CoreResult<void>{};
  co_return insert_transfer_local(*slot.connection, source_row(request, TransferState::declined));
}

}  // namespace

bool link_grace_holds(std::string_view via, std::optional<std::chrono::steady_clock::time_point> approved_at,
                      std::chrono::steady_clock::time_point now) {
  if (via != "link" || !approved_at) return false;
  // Whole seconds are compared, with fractions cut off. Were kLinkGrace 60 seconds, an approval
  // 59.9 seconds old would count as 59 and hold, and one exactly 60 seconds old would not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *approved_at) < kLinkGrace;
}

// Only looks the approval up and does not use it up; approve_history_transfer spends it in a
// separate step, once the PIN question is settled.
asio::awaitable<bool> link_grace_applies(std::shared_ptr<core::AppState> state, std::string via,
                                         std::string device_id) {
  // Requests that came another way are answered without taking the mutex.
  if (via != "link") co_return false;
  std::optional<std::chrono::steady_clock::time_point> approved_at;
  {
    auto& recent = state->account().recent_link_approvals;
    auto guard = co_await recent.mutex.lock();
    // The time is copied out so that the mutex is free again before it is judged. With no entry
    // the optional stays empty, which counts as no grace.
    if (auto found = recent.entries.find(device_id); found != recent.entries.end()) approved_at = found->second;
  }
  co_return link_grace_holds(via, approved_at, transfer_runs(*state).clock().now());
}

// Ends the transfer locally first, and a failure there returns before the service is told. Failing
// to tell the service is only logged, as the local end already stands.
asio::awaitable<CoreResult<void>> end_and_cancel_transfer(std::shared_ptr<core::AppState> state,
                                                          std::string transfer_id, TransferState state_after,
                                                          std::string error) {
  auto end_call = end_transfer(state, transfer_id, state_after, std::move(error));
  if (auto ended = co_await std::move(end_call); !ended) co_return std::unexpected(std::move(ended.error()));
  auto cancel_call = core::ds_cancel_transfer(state, transfer_id);
  if (auto told = co_await std::move(cancel_call); !told) {
    core::diag_logf("[history-transfer] {}: DS not told of the end ({})", transfer_id, told.error().display());
  }
  // Waiters are woken even if the service could not be told, because the local state has changed
  // either way.
  transfer_progress_signal(*state).notify_all();
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<TransferView>> approve_history_transfer(std::shared_ptr<core::AppState> state,
                                                                   std::string transfer_id,
                                                                   std::optional<core::SecretText> pin) {
  auto identity_call = current_user_and_device(state);
  auto identity = co_await std::move(identity_call);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  const auto [user_id, device_id] = std::move(*identity);
  auto fetch_call = fetch_verified_pending(state);
  auto pending = co_await std::move(fetch_call);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  auto request = take_verified_request(std::move(*pending), transfer_id);
  // The id is looked up among the checked requests only, so one that did not pass gets the same
  // answer as one that is not waiting.
  if (!request) co_return std::unexpected(coded_error(CoreErrorCode::HistoryNotWaiting));

  const std::string requester = request->req.dst_device_id;
  // The route and the device come from the checked request itself, not from the caller's
  // arguments.
  auto grace_call = link_grace_applies(state, request->req.via, requester);
  const bool grace = co_await std::move(grace_call);
  // Without a PIN the grace alone decides: if it holds the approval goes on, otherwise the caller
  // is asked for a PIN.
  if (!pin) {
    if (!grace) co_return std::unexpected(coded_error(CoreErrorCode::HistoryPinRequired));
  } else {
    // A typed PIN is always checked, grace or not: a wrong one must not pass on the grace.
    auto pin_call = verify_pin(state, user_id, std::move(*pin));
    if (auto confirmed = co_await std::move(pin_call); !confirmed) {
      co_return std::unexpected(std::move(confirmed.error()));
    }
  }
  // Spent before the key work, and also when a PIN was typed. If a later step fails, the next
  // attempt for this device needs a PIN unless a new link approval has been entered meanwhile.
  co_await spend_link_grace(state, requester);

  auto accept_call = accept_request(state, user_id, device_id, *request);
  auto acceptance = co_await std::move(accept_call);
  if (!acceptance) co_return std::unexpected(std::move(acceptance.error()));
  // Storing must come before the post. If the service took the acceptance and the process ended
  // before the row was written, the key that belongs to it would be lost.
  auto store_call = store_acceptance(state, *request, *acceptance);
  if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));

  auto post_call = core::ds_accept_transfer(state, transfer_id, api::base64_encode(acceptance->acc_bytes),
                                            api::base64_encode(acceptance->acc_sig));
  auto answer = co_await std::move(post_call);
  // Assigning the error destroys the Acceptance held until now. Its value must not be read below
  // this line, and the placeholder text is not returned to anyone.
  acceptance = std::unexpected(CoreError::message("released"));  // the key goes now; the row keeps its copy
  // The answer has two layers: the outer one says whether the call got through, and the variant
  // inside says what the service decided.
  if (answer && std::holds_alternative<core::AcceptTransferResponse>(*answer)) {
    co_await post_approval_event(state, user_id, *request);
    auto view_call = load_transfer_view(state, transfer_id);
    co_return co_await std::move(view_call);
  }
  // A transfer the service no longer knows is treated as expired, both in the local state and
  // towards the caller. If ending it locally fails, that error is returned instead.
  if (answer && std::holds_alternative<core::DsNotFound>(*answer)) {
    auto end_call = end_and_cancel_transfer(state, transfer_id, TransferState::expired,
                                            std::string(core::core_error_message(CoreErrorCode::HistoryExpired)));
    if (auto ended = co_await std::move(end_call); !ended) co_return std::unexpected(std::move(ended.error()));
    co_return std::unexpected(coded_error(CoreErrorCode::HistoryExpired));
  }
  // A conflict ends the transfer as failed, not as expired, which keeps the two outcomes apart in
  // the stored state.
  if (answer && std::holds_alternative<core::DsConflict>(*answer)) {
    auto end_call = end_and_cancel_transfer(state, transfer_id, TransferState::failed, std::string(kNoLongerApprovable));
    if (auto ended = co_await std::move(end_call); !ended) co_return std::unexpected(std::move(ended.error()));
    co_return std::unexpected(CoreError::message(std::string(kNoLongerApprovable)));
  }
  // Rate limited or unanswered: the stored acceptance is offered again by the source's run.
  spawn_background_run(state, transfer_id);
  // An error for the caller, but not a final one: the row is still there as transferring, and a
  // later offer may be accepted.
  co_return std::unexpected(CoreError::message(std::string(kUnconfirmedText)));
}

asio::awaitable<CoreResult<void>> decline_history_transfer(std::shared_ptr<core::AppState> state,
                                                           std::string transfer_id) {
  auto fetch_call = fetch_verified_pending(state);
  auto pending = co_await std::move(fetch_call);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  // An id that yields no checked request is not an error here, unlike in the approval. It only
  // means that no local record can be made.
  auto request = take_verified_request(std::move(*pending), transfer_id);
  // The decline goes out whether or not the request checked: the service may still list it.
  auto decline_call = core::ds_decline_transfer(state, transfer_id);
  auto answer = co_await std::move(decline_call);
  // A failed, conflicting or rate limited decline returns before anything is recorded, so no local
  // row claims an answer the service did not take.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (const auto* conflict = std::get_if<core::DsConflict>(&*answer)) {
    co_return std::unexpected(CoreError::message("Could not decline: " + conflict->text));
  }
  if (std::holds_alternative<core::DsRateLimited>(*answer)) {
    co_return std::unexpected(coded_error(CoreErrorCode::HistoryTooMany));
  }
  // A row is built from the fields of a checked request. Without one, the decline at the service
  // is the whole effect, and it counts as a success.
  if (!request) co_return CoreResult<void>{};
  auto record_call = record_decline(state, *request);
  // An error from here concerns the local record only, since the service has already answered the
  // decline.
  co_return co_await std::move(record_call);
}

}  // namespace venlox::engine::history_transfer
