#pragma once
// A member claims the messages of their Discord account by signing in with Discord through
// the relay. Begin binds a fresh nonce to the group and the member, opens a one-shot listener
// on 127.0.0.1 and answers the relay's start address for the browser; wait takes the
// browser's outcome, checks the attestation, refuses an account another member holds and
// posts the claim record. The claims started and not finished live in a registry of the
// process context (never stored: a restart forgets them). Listing and withdrawal are here too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/discord_claim/claim_fold.hpp"
#include "venlox/engine/discord_claim/claim_group.hpp"
#include "venlox/engine/discord_claim/claim_listener.hpp"

namespace venlox::engine::discord_claim {

inline constexpr std::chrono::seconds kPendingClaimAge{900};
inline constexpr std::int64_t kIssueTimeWindowMs = 900'000;

using ClaimReceiver = std::shared_ptr<ClaimChannel>;

struct PendingClaim {
  std::optional<ClaimReceiver> receiver;  // taken by the first wait
  std::string group_id;
  std::string conversation_id;
  std::string user_id;
  std::chrono::steady_clock::time_point started;
  crypto::Bytes r;
};

struct PendingClaims {
  std::mutex mutex;  // held only for a few map operations, never across a wait
  std::map<std::string, PendingClaim, std::less<>> entries;
};
PendingClaims& pending_claims(core::AppState& state);

// Drops every entry started `kPendingClaimAge` or more (whole seconds) before `now`.
void purge_expired_claims(std::map<std::string, PendingClaim, std::less<>>& entries,
                          std::chrono::steady_clock::time_point now);

// Milliseconds since 1970 by the calendar clock.
std::int64_t now_unix_ms();

// The clocks and times the flow runs by; tests put their own in.
struct ClaimFlowClock {
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::int64_t()> unix_ms = now_unix_ms;
  std::chrono::milliseconds wait_timeout{std::chrono::seconds(900)};
  ClaimListenerTimes listener;
};

struct ClaimStart {
  std::string nonce;
  std::string url;
};
// {"nonce", "url"}
api::ordered_json claim_start_json(const ClaimStart& start);

// The relay base address, "/claim/start?n=", the nonce, "&ret=" and the port, unescaped.
std::string claim_start_url(const core::AppState& state, std::string_view nonce, std::string_view ret);

// The coded error of a callback's error text (whole text, case-sensitive).
core::CoreErrorCode claim_error_code(std::string_view error_text);

// The attestation's payload when it verifies and was signed in for `nonce`.
std::optional<AttestationPayload> attestation_for_nonce(const ClaimKeys& keys, std::string_view text,
                                                        std::string_view nonce);
// Whether a verified payload counts now: its key's class is the deployment's and its issue
// time lies at most 900,000 ms from `now_ms` either way.
bool attestation_current(const AttestationPayload& payload, bool production, std::int64_t now_ms);

core::asio::awaitable<core::CoreResult<ClaimStart>> discord_claim_begin(std::shared_ptr<core::AppState> state,
                                                                        std::string group_id,
                                                                        std::string conversation_id,
                                                                        ClaimFlowClock clock = {});

core::asio::awaitable<core::CoreResult<GroupClaim>> discord_claim_wait(std::shared_ptr<core::AppState> state,
                                                                       std::string nonce, ClaimFlowClock clock = {},
                                                                       FramedPoster poster = default_framed_poster());

// Forgets the pending claim (none registered: nothing to do). A wait that holds its receiver
// goes on waiting and then fails.
void discord_claim_cancel(core::AppState& state, std::string_view nonce);

core::asio::awaitable<core::CoreResult<std::vector<GroupClaim>>> discord_claims(std::shared_ptr<core::AppState> state,
                                                                                std::string group_id);

// An unclaim of the user's own claim, a revoke of another member's by an admin.
core::asio::awaitable<core::CoreResult<void>> discord_claim_withdraw(std::shared_ptr<core::AppState> state,
                                                                     std::string group_id, std::string conversation_id,
                                                                     std::string claim_id,
                                                                     FramedPoster poster = default_framed_poster());

}  // namespace venlox::engine::discord_claim
