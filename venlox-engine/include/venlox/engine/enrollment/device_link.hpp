#pragma once
// Adding a device by link code. The signed-in device registers a link under the verifier
// of a claim derived from a fresh 32-byte link secret and shows the secret inside a link
// code; the new device reads the code, proves the claim, is signed in and files an
// enrollment request that carries a tag keyed by the link; the signed-in device follows
// the link, judges the request by that tag and approves it without a typed code. The link
// secret lives only in memory (`pending_links` on the signed-in device, the link's MAC key
// in `link_binding` on the new one) and is wiped wherever it is dropped.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/account/session_user.hpp"
#include "venlox/engine/enrollment/enrollment_crypto.hpp"

namespace venlox::engine::enrollment {

namespace asio = boost::asio;

inline constexpr std::string_view kLinkCodePrefix = "venlox-link:v1:";
inline constexpr std::string_view kOfferCodePrefix = "venlox-link:v2:";
inline constexpr std::string_view kLinkClaimInfo = "venlox-link-claim-v1";
inline constexpr std::string_view kLinkMacInfo = "venlox-link-mac-v1";
inline constexpr std::size_t kLinkSecretLength = 32;
inline constexpr std::size_t kLinkTagLength = 32;
inline constexpr std::string_view kViaLink = "qr_link";

inline constexpr std::string_view kLinkTampered = "This sign-in request was altered in transit and can't be approved.";
inline constexpr std::string_view kLinkExpired = "This sign-in code has expired. Show a new one.";
inline constexpr std::string_view kLinkNotReady = "The phone hasn't finished signing in yet.";

// HKDF-SHA256 without salt to 32 bytes.
crypto::SecretBytes hkdf_sha256_32(crypto::ByteView ikm, std::string_view info);

// A code text: the prefix, the id, ":", the key in URL-safe base64 without padding.
std::string link_code_text(std::string_view prefix, std::string_view link_id, crypto::ByteView key);

struct LinkCode {
  std::string link_id;
  crypto::SecretBytes secret;  // 32 bytes
};
// The id and secret of a pasted link code, or link_code_is_offer, link_code_not_venlox,
// link_code_incomplete, link_code_damaged.
core::CoreResult<LinkCode> parse_link_code(std::string_view text);

// What the interface shows for a new link or offer.
struct ShownCode {
  std::string link_id;
  std::string qr_payload;
  std::int64_t expires_at = 0;
};
api::ordered_json shown_code_json(const ShownCode& code);

// Where a link stands, as the creating device judges it.
enum class LinkState { open, claimed, ready_to_approve, tampered, expired };
struct LinkOutcome {
  LinkState state = LinkState::expired;
  std::optional<std::string> device_name;
  std::string new_device_id;
  std::string request_id;
  std::optional<PeerKeys> keys;  // ready_to_approve only
};
std::string_view link_state_text(LinkState state);
// {"state"} with "device_name" for claimed, and "device_name", "new_device_id",
// "request_id" for ready_to_approve.
api::ordered_json link_outcome_json(const LinkOutcome& outcome);

struct LinkWaitPolicy {
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds max_pause{4000};
  std::chrono::milliseconds deadline{960000};
};

// ---- The signed-in device ----

// Checks the PIN, registers the link and keeps its secret in `pending_links`.
asio::awaitable<core::CoreResult<ShownCode>> create_device_link(std::shared_ptr<core::AppState> state,
                                                                std::string user_id, core::SecretText pin);

// The one judgement waiting and approving share; only "expired" from the service forgets
// the link.
asio::awaitable<core::CoreResult<LinkOutcome>> evaluate_device_link(std::shared_ptr<core::AppState> state,
                                                                    std::string user_id, std::string link_id);

// Evaluates until the state differs from `since` (or is expired), or the deadline passes.
asio::awaitable<core::CoreResult<LinkOutcome>> await_device_link(std::shared_ptr<core::AppState> state,
                                                                 std::string user_id, std::string link_id,
                                                                 std::string since, LinkWaitPolicy policy = {});

// Approves a request that the evaluation finds genuine; refuses with kLinkTampered,
// kLinkExpired or kLinkNotReady otherwise.
asio::awaitable<core::CoreResult<void>> approve_device_link(std::shared_ptr<core::AppState> state,
                                                            std::string user_id, std::string link_id);

// Forgets the link on this device; nothing is sent.
asio::awaitable<void> cancel_device_link(std::shared_ptr<core::AppState> state, std::string link_id);

// ---- The new device ----

// Claims the link of a pasted code and signs in with the session it brings; the link's
// MAC key stays in `link_binding` for the enrollment request that follows.
asio::awaitable<core::CoreResult<SessionUser>> claim_device_link(std::shared_ptr<core::AppState> state,
                                                                 std::string payload,
                                                                 std::optional<std::string> device_name);

}  // namespace venlox::engine::enrollment
