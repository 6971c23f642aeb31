// The device-offer commands of the new device.
#include "venlox/engine/enrollment/device_offer.hpp"

#include <algorithm>

#include "venlox/api/codec.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/core/ds/link_calls.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/account/sign_in.hpp"
#include "venlox/engine/enrollment/enrollment_flow.hpp"

namespace venlox::engine::enrollment {

namespace {

using core::CoreError;
using core::CoreResult;

constexpr std::size_t kPollSecretLength = 32;

// A snapshot taken under the slot's lock, so that a poll and the pause after it run without
// holding the mutex.
struct PollTicket {
  std::string poll_secret;  // standard base64
  std::int64_t expires_at = 0;
};

// The kept offer's poll secret and expiry while it is the offer named `link_id`.
asio::awaitable<std::optional<PollTicket>> ticket_for(core::AppState& state, const std::string& link_id) {
  auto& slot = state.account().pending_device_offer;
  auto guard = co_await slot.mutex.lock();
  // Comparing the id matters as well as the empty test: a newer offer may have replaced the one a
  // caller is still waiting for.
  if (!slot.value || slot.value->link_id != link_id) co_return std::nullopt;
  co_return PollTicket{.poll_secret = api::base64_encode(slot.value->poll_secret.view()),
                       .expires_at = slot.value->expires_at};
}

// The kept offer taken out, only when it is still the offer named `link_id`: a session
// answered for one offer must never bind the keys of another.
asio::awaitable<std::optional<core::PendingDeviceOffer>> take_offer(core::AppState& state,
                                                                   const std::string& link_id) {
  auto& slot = state.account().pending_device_offer;
  auto guard = co_await slot.mutex.lock();
  if (!slot.value || slot.value->link_id != link_id) co_return std::nullopt;
  std::optional<core::PendingDeviceOffer> taken = std::move(slot.value);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset the slot
  // would still look like a kept offer with this id.
  slot.value.reset();
  co_return taken;
}

// Wall-clock seconds since 1970, so that the result can be compared with the `expires_at` given by
// the service; a steady clock has no such common origin.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Wipes the base64 copy of the poll secret when the wait ends, however it ends.
struct WipedText {
  std::string text;
  ~WipedText() { std::fill(text.begin(), text.end(), '\0'); }
};

}  // namespace

api::ordered_json offer_outcome_json(const OfferOutcome& outcome) {
  api::ordered_json out = api::ordered_json::object();
  out["state"] = outcome.signed_in ? "signed_in" : "expired";
  if (outcome.signed_in) out["profile"] = session_user_json(*outcome.signed_in);
  return out;
}

// Runs on the new device and mirrors create_device_link: here the code shows a public key, and the
// poll secret stays on this device until it is sent in a poll. Nothing is kept locally unless the
// service accepts the offer.
asio::awaitable<CoreResult<ShownCode>> create_device_offer(std::shared_ptr<core::AppState> state,
                                                           std::optional<std::string> device_name) {
  auto random = crypto::random_bytes(kPollSecretLength);
  if (!random) co_return std::unexpected(CoreError::crypto("no random bytes for a poll secret"));
  crypto::SecretBytes poll_secret = crypto::SecretBytes::adopt(std::move(*random));
  auto keys = generate_requester_keys();
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  // The service first receives this hash of the raw 32 bytes. Polling later sends the secret
  // itself in base64, so the hash has to be taken over the bytes and not over their text.
  const std::string verifier = api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, poll_secret.view()));
  // The id contains a commitment to both public keys, so the keys must exist first, and replacing
  // them later would no longer fit the id in the code.
  auto link_id = new_enrollment_request_id(*keys);
  if (!link_id) co_return std::unexpected(std::move(link_id.error()));
  auto device_id = api::new_ulid();
  if (!device_id) co_return std::unexpected(CoreError::crypto("no random bytes for a device id"));

  auto offer_call = core::ds_offer_link(state, core::OfferLinkRequest{.link_id = *link_id,
                                                                      .poll_verifier = verifier,
                                                                      .device_id = *device_id,
                                                                      .device_name = std::move(device_name)});
  auto offered = co_await std::move(offer_call);
  if (!offered) co_return std::unexpected(std::move(offered.error()));

  // Only the X25519 key goes into the code. The ML-KEM key is covered through the commitment
  // inside the link id.
  ShownCode shown{.link_id = *link_id,
                  .qr_payload = link_code_text(kOfferCodePrefix, *link_id, keys->x25519_pub),
                  .expires_at = offered->expires_at};
  core::PendingDeviceOffer pending{.link_id = *link_id,
                                   .requester_secret = std::move(keys->secret),
                                   .device_id = *device_id,
                                   .poll_secret = std::move(poll_secret),
                                   .expires_at = offered->expires_at};
  // There is one slot, so a new offer replaces the former one, and a wait for the former id ends
  // at its next look.
  auto keep_call = state->account().pending_device_offer.set(std::move(pending));
  co_await std::move(keep_call);
  co_return shown;
}

// Polls until the service hands out a session, the offer is over or the local offer is gone. An
// empty OfferOutcome stands for every unsigned ending and shows as expired; failed calls are
// returned as errors.
asio::awaitable<CoreResult<OfferOutcome>> await_device_offer(std::shared_ptr<core::AppState> state,
                                                             std::string link_id, OfferWaitPolicy policy) {
  auto pause = policy.first_pause;
  for (;;) {
    // Looked up again in each round, so a cancelled or replaced offer ends the wait after the
    // current pause instead of being polled further.
    auto ticket = co_await ticket_for(*state, link_id);
    if (!ticket) co_return OfferOutcome{};
    const WipedText secret{std::move(ticket->poll_secret)};
    auto poll_call = core::ds_poll_offer(state, core::PollOfferRequest{.link_id = link_id, .poll_secret = secret.text});
    auto polled = co_await std::move(poll_call);
    if (!polled) co_return std::unexpected(std::move(polled.error()));
    if (!*polled) co_return OfferOutcome{};  // 401: over or unknown on the service
    if (!(*polled)->session) {
      // The grace allows for an approval or a clock slightly behind. With expires_at 1000 and a
      // grace of 30, second 1030 still polls again and second 1031 ends the wait. The test comes
      // after the poll, so a session that is already there is still taken.
      if (unix_now() > ticket->expires_at + policy.grace.count()) co_return OfferOutcome{};
      co_await pause_for(pause);
      pause = std::min(pause * 2, policy.max_pause);
      continue;
    }
    // The offer may have been cancelled or replaced while the poll was under way. In that case the
    // session just received is dropped and the device stays signed out.
    auto offer = co_await take_offer(*state, link_id);
    if (!offer) co_return OfferOutcome{};
    // The requester secret moves from the offer into the binding, so the private keys have one
    // owner. They belong to the public keys committed to in the link id.
    core::LinkBinding binding{.link_id = offer->link_id,
                              .proof = core::LinkOfferKey{.requester_secret = std::move(offer->requester_secret)}};
    auto bind_call = state->account().link_binding.set(std::move(binding));
    co_await std::move(bind_call);
    // The sign-in uses the device id that was sent with the offer, not a new one, and starts only
    // after the binding is set.
    auto complete_call = complete_sign_in(state, std::move(*(*polled)->session), offer->device_id);
    auto signed_in = co_await std::move(complete_call);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    co_return OfferOutcome{.signed_in = std::move(*signed_in)};
  }
}

// Clears the slot whichever offer it holds, without telling the service.
asio::awaitable<void> cancel_device_offer(std::shared_ptr<core::AppState> state) {
  co_await state->account().pending_device_offer.set(std::nullopt);
}

}  // namespace venlox::engine::enrollment
