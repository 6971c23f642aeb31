// Link codes and the device-link commands of both sides.
#include "venlox/engine/enrollment/device_link.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/link_calls.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/account/sign_in.hpp"
#include "venlox/engine/enrollment/enrollment_flow.hpp"
#include "venlox/engine/pin/pin_check.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::enrollment {

namespace {

using core::CoreError;
using core::CoreErrorCode;
using core::CoreResult;

// These are refusals the user can act on, so they go out as user errors with a code; failures of
// the random source in this file use CoreError::crypto with a text instead.
CoreError coded(CoreErrorCode code) { return CoreError::user(code); }

// The link's secret, copied out of `pending_links`; the copy wipes itself.
asio::awaitable<std::optional<crypto::SecretBytes>> copy_link_secret(core::AppState& state,
                                                                     const std::string& link_id) {
  // Evaluation works on a copy, so the map's mutex is not held while the service is asked, and a
  // cancel or approval that erases the entry meanwhile cannot pull the secret away. The iterator
  // is used only under the guard.
  auto& links = state.account().pending_links;
  auto guard = co_await links.mutex.lock();
  auto found = links.entries.find(link_id);
  if (found == links.entries.end()) co_return std::nullopt;
  co_return found->second.clone();
}

// Erasing an id that is not in the map does nothing, so a cancel after an approval, or a second
// cancel, is harmless.
asio::awaitable<void> forget_link(core::AppState& state, const std::string& link_id) {
  auto& links = state.account().pending_links;
  auto guard = co_await links.mutex.lock();
  links.entries.erase(link_id);  // the secret wipes itself as it goes
}

// Three results must be kept apart: an absent column gives an empty optional, bad base64 gives an
// error naming the field, and anything else gives the bytes. No length is checked here;
// check_pq_commitment does that for the keys.
CoreResult<std::optional<crypto::Bytes>> decode_row_key(const std::optional<std::string>& text,
                                                        std::string_view field) {
  if (!text) return std::optional<crypto::Bytes>();
  auto decoded = core::decode_ds_base64(field, *text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<crypto::Bytes>(std::move(*decoded));
}

LinkOutcome outcome_of(LinkState state) { return LinkOutcome{.state = state}; }

}  // namespace

// Extracts with an empty salt, then expands under `info`, which is what separates the keys taken
// from one link secret. The claim is later sent to the service while the MAC key stays on the
// devices, so the two must use different info strings: knowing the claim must not give the MAC
// key.
crypto::SecretBytes hkdf_sha256_32(crypto::ByteView ikm, std::string_view info) {
  const crypto::SecretBytes prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, {}, ikm);
  auto out = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk.view(), crypto::as_bytes(info), 32);
  // 32 bytes are always within HKDF-SHA256's reach.
  return out ? std::move(*out) : crypto::SecretBytes(32);
}

// Serves link codes and offer codes alike; the prefix tells them apart. With link_id "01AB" and a
// 32-byte key the text is the prefix, then "01AB:", then 43 base64url characters. parse_link_code
// takes the link form apart again, so both must change together.
std::string link_code_text(std::string_view prefix, std::string_view link_id, crypto::ByteView key) {
  return fmt::format("{}{}:{}", prefix, link_id, api::base64url_encode_unpadded(key));
}

CoreResult<LinkCode> parse_link_code(std::string_view text) {
  // Scanned or pasted text may carry white space around it, which would otherwise break the prefix
  // test or the decoding of the last part.
  const std::string_view code = text::trim_unicode_white_space(text);
  // An offer code is a Venlox code shown by the wrong side, so it gets its own error before the
  // general prefix test could call it foreign.
  if (code.starts_with(kOfferCodePrefix)) return std::unexpected(coded(CoreErrorCode::LinkCodeIsOffer));
  if (!code.starts_with(kLinkCodePrefix)) return std::unexpected(coded(CoreErrorCode::LinkCodeNotVenlox));
  const std::string_view rest = code.substr(kLinkCodePrefix.size());
  // The first colon splits id from secret. Base64url has no colon in its alphabet, so a further
  // colon lands in the secret part and is reported as damaged, while a text with no colon at all
  // counts as incomplete.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::unexpected(coded(CoreErrorCode::LinkCodeIncomplete));
  const std::string_view link_id = rest.substr(0, colon);
  auto secret = api::base64url_decode_unpadded(rest.substr(colon + 1));
  if (!secret) return std::unexpected(coded(CoreErrorCode::LinkCodeDamaged));
  // Adopted before the length check, so a decoded secret of the wrong size also ends up in a
  // buffer that wipes itself.
  crypto::SecretBytes kept = crypto::SecretBytes::adopt(std::move(*secret));
  if (link_id.empty() || link_id.size() > 64 || kept.size() != kLinkSecretLength) {
    return std::unexpected(coded(CoreErrorCode::LinkCodeDamaged));
  }
  return LinkCode{.link_id = std::string(link_id), .secret = std::move(kept)};
}

namespace {
// The quoted names are the JSON keys of a shown code. They are separate from the member names, so
// renaming a member leaves the output as it is, while editing a string changes what readers
// receive.
constexpr api::WireField<ShownCode> kShownCodeFields[] = {api::field<&ShownCode::link_id>("link_id"),
                                                          api::field<&ShownCode::qr_payload>("qr_payload"),
                                                          api::field<&ShownCode::expires_at>("expires_at")};
constexpr api::WireRecord<ShownCode> kShownCode{"struct ShownCode", kShownCodeFields};
}  // namespace

const api::WireRecord<ShownCode>& wire_record(std::type_identity<ShownCode>) { return kShownCode; }

api::ordered_json shown_code_json(const ShownCode& code) { return api::to_wire_json(code); }

// These texts are more than display: await_device_link compares them with the caller's `since`, so
// a changed spelling would make a waiting caller return at once. The return after the switch
// covers a value outside the enumerators.
std::string_view link_state_text(LinkState state) {
  switch (state) {
    case LinkState::open: return "open";
    case LinkState::claimed: return "claimed";
    case LinkState::ready_to_approve: return "ready_to_approve";
    case LinkState::tampered: return "tampered";
    case LinkState::expired: return "expired";
  }
  return "expired";
}

// Fields appear only in the states that fill them: the device name from claimed on, the two ids
// when the link is ready. The checked keys are left out of the JSON and stay inside the engine.
api::ordered_json link_outcome_json(const LinkOutcome& outcome) {
  api::ordered_json out = api::ordered_json::object();
  out["state"] = link_state_text(outcome.state);
  if (outcome.state == LinkState::claimed || outcome.state == LinkState::ready_to_approve) {
    out["device_name"] = api::text_or_null(outcome.device_name);
  }
  if (outcome.state == LinkState::ready_to_approve) {
    out["new_device_id"] = outcome.new_device_id;
    out["request_id"] = outcome.request_id;
  }
  return out;
}

// Runs on the approving device. The PIN is checked before any secret is made or the service is
// called, so a wrong PIN leaves no trace of a link. The secret itself goes into the shown code and
// into `pending_links`; the service receives just a hash made from it.
asio::awaitable<CoreResult<ShownCode>> create_device_link(std::shared_ptr<core::AppState> state, std::string user_id,
                                                          core::SecretText pin) {
  auto verify_call = verify_pin(state, user_id, std::move(pin));
  if (auto verified = co_await std::move(verify_call); !verified) co_return std::unexpected(std::move(verified.error()));

  auto random = crypto::random_bytes(kLinkSecretLength);
  if (!random) co_return std::unexpected(CoreError::crypto("no random bytes for a link secret"));
  const crypto::SecretBytes secret = crypto::SecretBytes::adopt(std::move(*random));
  const crypto::SecretBytes claim = hkdf_sha256_32(secret.view(), kLinkClaimInfo);
  // The service gets SHA-256 of the claim, not the claim. The new device, which reads the secret
  // from the code, derives the same claim in claim_device_link and presents it, and the hash alone
  // does not let its holder do so.
  const std::string verifier = api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, claim.view()));
  auto link_id = api::new_ulid();
  if (!link_id) co_return std::unexpected(CoreError::crypto("no random bytes for a link id"));

  auto create_call = core::ds_create_link(
      state, core::CreateLinkRequest{.link_id = *link_id, .claim_verifier = verifier, .user_id = user_id});
  auto created = co_await std::move(create_call);
  if (!created) co_return std::unexpected(std::move(created.error()));
  {
    auto& links = state->account().pending_links;
    auto guard = co_await links.mutex.lock();
    // Stored only after the service accepted the link, so a failed create leaves no entry behind.
    // It is a clone because the local secret is still needed for the code text below.
    links.entries.insert_or_assign(*link_id, secret.clone());
  }
  co_return ShownCode{.link_id = *link_id,
                      .qr_payload = link_code_text(kLinkCodePrefix, *link_id, secret.view()),
                      .expires_at = created->expires_at};
}

// Asks the service how far the link has come and, once a request exists, checks that it was made
// by a device that knows the link's secret. Mismatches in what was served come back as the state
// tampered; failed calls and row keys that are not base64 come back as errors.
asio::awaitable<CoreResult<LinkOutcome>> evaluate_device_link(std::shared_ptr<core::AppState> state,
                                                              std::string user_id, std::string link_id) {
  auto secret = co_await copy_link_secret(*state, link_id);
  // Without the local secret the tag cannot be checked, so the link counts as expired whatever the
  // service would say. This is what a cancelled, approved or unknown link gives.
  if (!secret) co_return outcome_of(LinkState::expired);

  auto status_call = core::ds_link_status(state, core::LinkStatusRequest{.link_id = link_id, .user_id = user_id});
  auto status = co_await std::move(status_call);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->state == "open") co_return outcome_of(LinkState::open);
  if (status->state == "claimed") {
    co_return LinkOutcome{.state = LinkState::claimed, .device_name = status->device_name};
  }
  // Any state other than the three known ones ends the link for good: the secret is dropped, and
  // later calls stop at the lookup above without asking the service.
  if (status->state != "requested") {
    co_await forget_link(*state, link_id);
    co_return outcome_of(LinkState::expired);
  }
  // A link in state requested must name its request, so a missing id is treated as altered data
  // and not as a reason to wait.
  if (!status->request_id) co_return outcome_of(LinkState::tampered);
  const std::string request_id = *status->request_id;

  auto read_call = read_enrollment_request(state, request_id, true);
  auto read = co_await std::move(read_call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return outcome_of(LinkState::tampered);
  const core::EnrollmentRequestRow& row = **read;
  if (!row.new_device_ephemeral_pub) co_return outcome_of(LinkState::tampered);
  auto ephemeral = decode_row_key(row.new_device_ephemeral_pub, "new_device_ephemeral_pub");
  if (!ephemeral) co_return std::unexpected(std::move(ephemeral.error()));

  crypto::Bytes expected_tag;
  {
    // The tag covers link id, request id, new device id and ephemeral key, in this order.
    // Replacing any of them in the served row or status changes the expected tag, and a new one
    // cannot be computed without the secret from the code.
    const crypto::SecretBytes mac_key = hkdf_sha256_32(secret->view(), kLinkMacInfo);
    const std::array<crypto::ByteView, 4> parts{crypto::as_bytes(link_id), crypto::as_bytes(request_id),
                                                crypto::as_bytes(row.new_device_id), crypto::ByteView(**ephemeral)};
    expected_tag = compute_link_tag(mac_key.view(), parts);
  }
  // Stays empty when the tag is missing or is not base64, so both cases fail the length test below
  // and end as tampered, not as an error.
  crypto::Bytes given_tag;
  if (status->link_tag) {
    if (auto decoded = api::base64_decode(*status->link_tag)) given_tag = std::move(*decoded);
  }
  const bool tag_matches = given_tag.size() == kLinkTagLength &&
                           crypto::ct_equal(crypto::ByteView(given_tag), crypto::ByteView(expected_tag));
  // A correct tag is not enough: the row must also belong to this user and still be pending, or a
  // request of another account or one already decided could be offered for approval.
  if (!tag_matches || row.user_id != user_id || row.status != "pending") co_return outcome_of(LinkState::tampered);

  auto kem = decode_row_key(row.new_device_kem_pub, "new_device_kem_pub");
  if (!kem) co_return std::unexpected(std::move(kem.error()));
  // This view points into `kem`, which has to stay alive until check_pq_commitment has made its
  // own copy.
  std::optional<crypto::ByteView> kem_view;
  if (*kem) kem_view = crypto::ByteView(**kem);
  // The link tag does not cover the ML-KEM key directly. It covers the request id, which carries a
  // commitment to both public keys, so this check ties the served key to the tag.
  auto keys = check_pq_commitment(request_id, **ephemeral, kem_view);
  if (!keys) co_return outcome_of(LinkState::tampered);
  // The checked keys travel with the outcome, so the approval wraps the seed for these and does
  // not have to trust a second reading of the row.
  co_return LinkOutcome{.state = LinkState::ready_to_approve,
                        .device_name = status->device_name,
                        .new_device_id = row.new_device_id,
                        .request_id = request_id,
                        .keys = std::move(*keys)};
}

// Polls until the state's text differs from `since`, the state the caller already knows. Expired
// is returned even when `since` says expired, as nothing can follow it; errors end the wait at
// once.
asio::awaitable<CoreResult<LinkOutcome>> await_device_link(std::shared_ptr<core::AppState> state, std::string user_id,
                                                           std::string link_id, std::string since,
                                                           LinkWaitPolicy policy) {
  const auto deadline = std::chrono::steady_clock::now() + policy.deadline;
  auto pause = policy.first_pause;
  for (;;) {
    auto evaluate_call = evaluate_device_link(state, user_id, link_id);
    auto outcome = co_await std::move(evaluate_call);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (outcome->state == LinkState::expired || link_state_text(outcome->state) != since) co_return std::move(*outcome);
    // Tested before sleeping, so the wait never begins a pause that would reach the deadline. With
    // a first pause of 1 s, a cap of 5 s and a deadline of 10 s, it pauses 1, 2 and 4 s; at 7 s
    // the next pause of 5 s would end at 12 s, so it returns expired. The link's secret is kept in
    // that case.
    if (std::chrono::steady_clock::now() + pause >= deadline) co_return outcome_of(LinkState::expired);
    co_await pause_for(pause);
    pause = std::min(pause * 2, policy.max_pause);
  }
}

asio::awaitable<CoreResult<void>> approve_device_link(std::shared_ptr<core::AppState> state, std::string user_id,
                                                      std::string link_id) {
  auto device_id = co_await state->ds().device_id.get();
  if (!device_id) co_return std::unexpected(CoreError::message(std::string(kDeviceIdNotSet)));
  // The link is evaluated afresh, so the approval rests on what the service holds now and not on a
  // state shown to the user earlier. The keys used below come from this very evaluation.
  auto evaluate_call = evaluate_device_link(state, user_id, link_id);
  auto outcome = co_await std::move(evaluate_call);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  switch (outcome->state) {
    case LinkState::tampered: co_return std::unexpected(CoreError::message(std::string(kLinkTampered)));
    case LinkState::expired: co_return std::unexpected(CoreError::message(std::string(kLinkExpired)));
    case LinkState::open:
    case LinkState::claimed: co_return std::unexpected(CoreError::message(std::string(kLinkNotReady)));
    // The one state that goes on, and the only one for which evaluate_device_link fills `keys`;
    // the dereference below relies on that.
    case LinkState::ready_to_approve: break;
  }
  auto approve_call = approve_enrollment_request(state, *device_id, outcome->request_id, user_id,
                                                 outcome->new_device_id, std::string(kViaLink),
                                                 std::move(*outcome->keys));
  if (auto approved = co_await std::move(approve_call); !approved) {
    co_return std::unexpected(std::move(approved.error()));
  }
  {
    auto& recent = state->account().recent_link_approvals;
    auto guard = co_await recent.mutex.lock();
    // Recorded only after the approval succeeded. The steady clock makes the entry's age
    // independent of changes to the system time.
    recent.entries.insert_or_assign(outcome->new_device_id, std::chrono::steady_clock::now());
  }
  // The secret is dropped last: if the approval fails, the entry is still there and the same link
  // can be approved again.
  co_await forget_link(*state, link_id);
  co_return CoreResult<void>{};
}

// Works locally and makes no call to the service. A wait running for this link finds no secret at
// its next evaluation and returns expired.
asio::awaitable<void> cancel_device_link(std::shared_ptr<core::AppState> state, std::string link_id) {
  co_await forget_link(*state, link_id);
}

// Runs on the new device with the text of the scanned or typed code. The claim proves knowledge of
// the secret to the service and yields a session; the MAC key is kept back for binding the
// enrollment request to the link.
asio::awaitable<CoreResult<SessionUser>> claim_device_link(std::shared_ptr<core::AppState> state,
                                                           std::string payload,
                                                           std::optional<std::string> device_name) {
  auto code = parse_link_code(payload);
  if (!code) co_return std::unexpected(std::move(code.error()));
  const crypto::SecretBytes claim = hkdf_sha256_32(code->secret.view(), kLinkClaimInfo);
  crypto::SecretBytes mac_key = hkdf_sha256_32(code->secret.view(), kLinkMacInfo);
  auto device_id = api::new_ulid();
  if (!device_id) co_return std::unexpected(CoreError::crypto("no random bytes for a device id"));

  auto claim_call = core::ds_claim_link(state, core::ClaimLinkRequest{.link_id = code->link_id,
                                                                      .claim = api::base64_encode(claim.view()),
                                                                      .device_id = *device_id,
                                                                      .device_name = std::move(device_name)});
  auto session = co_await std::move(claim_call);
  if (!session) co_return std::unexpected(std::move(session.error()));

  // Set only after the claim succeeded, and before complete_sign_in, so that whatever runs during
  // the sign-in already finds the binding in place.
  core::LinkBinding binding{.link_id = code->link_id, .proof = core::LinkMacKey{.key = std::move(mac_key)}};
  auto bind_call = state->account().link_binding.set(std::move(binding));
  co_await std::move(bind_call);
  // An offer this device was showing is given up, since it now signs in through a link. A running
  // await_device_offer notices the empty slot and ends unsigned.
  co_await state->account().pending_device_offer.set(std::nullopt);
  auto complete_call = complete_sign_in(state, std::move(*session), *device_id);
  co_return co_await std::move(complete_call);
}

}  // namespace venlox::engine::enrollment
