/*
 * Proves that a group member owns a Discord account and publishes the proof as a record in the
 * group. discord_claim_begin opens a loopback listener, files a pending entry under a nonce and
 * returns the URL for the browser sign-in. discord_claim_wait takes the listener's callback from a
 * channel, checks the attestation against the nonce, account, key and time, then publishes it. The
 * pending entries live in one registry behind a mutex, which is not held across an await. Claims
 * already published can be listed, withdrawn by their owner or revoked by an admin.
 */
#include "venlox/engine/discord_claim/claim_flow.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/discord_bridge/relay_client.hpp"

namespace venlox::engine::discord_claim {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kOthersClaimNotRevocable = "only group admins can revoke someone else's Discord claim";

core::CoreError claim_failed() { return core::CoreError::user(core::CoreErrorCode::DiscordClaimFailed); }

core::CoreError claim_listener_error(const boost::system::error_code& error) {
  return core::CoreError::message(fmt::format("claim listener: {}", error.message()));
}

// The entry of `nonce` taken out of the registry, when it is still there.
std::optional<PendingClaim> take_pending_claim(core::AppState& state, std::string_view nonce) {
  auto& registry = pending_claims(state);
  std::lock_guard lock(registry.mutex);
  // Lookup and erase happen under one lock, so when a wait and a cancel race for the same nonce,
  // one gets the entry and the other gets nothing.
  const auto entry = registry.entries.find(nonce);
  if (entry == registry.entries.end()) return std::nullopt;
  PendingClaim out = std::move(entry->second);
  registry.entries.erase(entry);
  return out;
}

// A bound and listening acceptor on 127.0.0.1 with a port the system chose, and that port.
core::CoreResult<std::pair<tcp::acceptor, std::uint16_t>> open_claim_listener(asio::any_io_executor executor) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  // Port 0 asks the system for a free port, and the loopback address keeps the listener reachable
  // from this machine alone.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  if (acceptor.open(loopback.protocol(), error); error) return std::unexpected(claim_listener_error(error));
  if (acceptor.bind(loopback, error); error) return std::unexpected(claim_listener_error(error));
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error)
    return std::unexpected(claim_listener_error(error));
  // The endpoint bound above still says port 0; the number really assigned has to be read back
  // from the acceptor.
  const tcp::endpoint local = acceptor.local_endpoint(error);
  if (error) {
    // Closing gets its own error variable so that the reason for the failure is not overwritten
    // before it is reported.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(claim_listener_error(error));
  }
  return std::pair<tcp::acceptor, std::uint16_t>(std::move(acceptor), local.port());
}

// The listener's outcome, or none when the wait's time passed or the listener ended without
// one. The timer only cancels the receive (the channel is safe from any thread).
core::asio::awaitable<std::optional<ClaimCallback>> receive_claim_callback(ClaimReceiver receiver,
                                                                           std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The handler holds its own copy of the receiver, so the channel still exists if the timer fires
  // late. Cancelling the timer calls the handler with an error, which must not cancel the receive.
  timer.async_wait([receiver](const boost::system::error_code& error) {
    if (!error) receiver->cancel();
  });
  // as_tuple delivers a cancelled or closed channel as an error value; with plain use_awaitable it
  // would be thrown as an exception.
  auto [error, callback] = co_await receiver->async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (error) co_return std::nullopt;
  co_return std::move(callback);
}

// Points into the vector passed in, so the result is valid while that vector lives unchanged.
// Claims that are not accepted are passed over and do not block a new one.
const GroupClaim* accepted_claim_of(const std::vector<GroupClaim>& claims, std::string_view discord_user_id) {
  for (const auto& claim : claims)
    if (claim.discord_user_id == discord_user_id && claim.accepted) return &claim;
  return nullptr;
}

}  // namespace

PendingClaims& pending_claims(core::AppState& state) {
  return *core::process_slots_of<PendingClaims>(state.process());
}

// The caller must hold the registry's mutex, as discord_claim_begin does.
void purge_expired_claims(std::map<std::string, PendingClaim, std::less<>>& entries,
                          std::chrono::steady_clock::time_point now) {
  std::erase_if(entries, [now](const auto& entry) {
    return now >= entry.second.started &&
           std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.started) >= kPendingClaimAge;
  });
}

// Wall-clock time, which can jump when the system clock is set. The age of pending entries is
// measured on the steady clock instead.
std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr api::WireField<ClaimStart> kClaimStartFields[] = {api::field<&ClaimStart::nonce>("nonce"),
                                                            api::field<&ClaimStart::url>("url")};
constexpr api::WireRecord<ClaimStart> kClaimStart{"struct ClaimStart", kClaimStartFields};

const api::WireRecord<ClaimStart>& wire_record(std::type_identity<ClaimStart>) { return kClaimStart; }

api::ordered_json claim_start_json(const ClaimStart& start) { return api::to_wire_json(start); }

std::string claim_start_url(const core::AppState& state, std::string_view nonce, std::string_view ret) {
  // Both values go into the query unescaped and must need no escaping. For nonce "abc" and port
  // 50123 the URL ends in "/claim/start?n=abc&ret=50123".
  return fmt::format("{}/claim/start?n={}&ret={}", discord_bridge::discord_relay_base_url(state), nonce, ret);
}

// Sorts the error text of a callback into what the user should be told: the relay could not serve
// the request, or the sign-in was called off. Unknown texts fall through to a plain failure.
core::CoreErrorCode claim_error_code(std::string_view error_text) {
  if (error_text == "busy" || error_text == "rate_limited") return core::CoreErrorCode::DiscordRelayUnreachable;
  if (error_text == "cancelled" || error_text == "access_denied") return core::CoreErrorCode::DiscordClaimCancelled;
  return core::CoreErrorCode::DiscordClaimFailed;
}

std::optional<AttestationPayload> attestation_for_nonce(const ClaimKeys& keys, std::string_view text,
                                                        std::string_view nonce) {
  auto payload = verify_attestation(keys, text);
  // A valid attestation made for another claim is refused here, since it carries a different
  // nonce.
  if (!payload || payload->n != nonce) return std::nullopt;
  return payload;
}

bool attestation_current(const AttestationPayload& payload, bool production, std::int64_t now_ms) {
  if (!claim_kid_allowed(payload.kid, production)) return false;
  // The issue time is at least 1 (verification refuses less), but a clock may read before
  // 1970: the difference of a negative now and a large issue time would overflow, and is
  // far outside the window anyway.
  const std::int64_t later = std::max(now_ms, payload.iat);
  const std::int64_t earlier = std::min(now_ms, payload.iat);
  // Adding a negative number to the maximum cannot overflow, so the test itself is in range. With
  // earlier at -5, any later above the maximum minus 5 is refused before the subtraction.
  if (earlier < 0 && later > std::numeric_limits<std::int64_t>::max() + earlier) return false;
  return later - earlier <= kIssueTimeWindowMs;
}

// Returns as soon as the listener runs and the entry is filed; the result of the sign-in is
// collected by discord_claim_wait with the returned nonce.
core::asio::awaitable<core::CoreResult<ClaimStart>> discord_claim_begin(std::shared_ptr<core::AppState> state,
                                                                        std::string group_id,
                                                                        std::string conversation_id,
                                                                        ClaimFlowClock clock) {
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto r = crypto::random_bytes(kClaimSecretBytes);
  if (!r) co_return std::unexpected(core::CoreError::crypto("no random bytes for a claim"));
  // The nonce is made from the group, the user and r. That is why r is kept in the pending entry
  // and later published beside the attestation.
  std::string nonce = claim_nonce(group_id, *user, *r);
  auto listener = open_claim_listener(state->executor());
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  // Room for one message lets the listener deliver its callback before a wait has started to
  // receive.
  auto channel = std::make_shared<ClaimChannel>(state->executor(), 1);
  asio::co_spawn(asio::make_strand(state->executor()),
                 run_claim_listener(std::move(listener->first), ClaimSender(channel), clock.listener, nonce),
                 asio::detached);
  const std::string ret = std::to_string(listener->second);
  {
    auto& registry = pending_claims(*state);
    std::lock_guard lock(registry.mutex);
    // One reading serves both the purge and the new entry's start time. Purging here, at each
    // begin, clears out entries that were abandoned without a wait or a cancel.
    const auto now = clock.steady_now();
    purge_expired_claims(registry.entries, now);
    registry.entries.insert_or_assign(nonce, PendingClaim{.receiver = channel,
                                                          .group_id = std::move(group_id),
                                                          .conversation_id = std::move(conversation_id),
                                                          .user_id = *user,
                                                          .started = now,
                                                          .r = std::move(*r)});
  }
  // Built before the nonce is moved into the result.
  std::string url = claim_start_url(*state, nonce, ret);
  co_return ClaimStart{.nonce = std::move(nonce), .url = std::move(url)};
}

// Runs the second half of a claim. Cheap local checks come first, then the pending entry is
// consumed, and the record is posted only after the group's claims have been loaded and show no
// conflict.
core::asio::awaitable<core::CoreResult<GroupClaim>> discord_claim_wait(std::shared_ptr<core::AppState> state,
                                                                       std::string nonce, ClaimFlowClock clock,
                                                                       FramedPoster poster) {
  ClaimReceiver receiver;
  {
    auto& registry = pending_claims(*state);
    std::lock_guard lock(registry.mutex);
    const auto entry = registry.entries.find(nonce);
    // An entry without a receiver already has a wait on it or has been through one, so a second
    // wait on the same nonce fails at once.
    if (entry == registry.entries.end() || !entry->second.receiver) co_return std::unexpected(claim_failed());
    receiver = std::move(*entry->second.receiver);
    // Moving out of an optional leaves it engaged, so it has to be reset for the check above to
    // work. The entry itself stays, because r, the group and the user are needed once the callback
    // arrives.
    entry->second.receiver.reset();
  }
  auto receive_call = receive_claim_callback(std::move(receiver), clock.wait_timeout);
  std::optional<ClaimCallback> callback = co_await std::move(receive_call);
  // The callback's text is an attestation or an error text, depending on the flag. No callback at
  // all, which includes running out of time, is reported as cancelled.
  if (!callback || !callback->attestation) {
    (void)take_pending_claim(*state, nonce);
    if (!callback) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::DiscordClaimCancelled));
    co_return std::unexpected(core::CoreError::user(claim_error_code(callback->text)));
  }
  const ClaimKeys keys = built_in_claim_keys();
  const auto payload = attestation_for_nonce(keys, callback->text, nonce);
  // A failed check leaves the entry, without its receiver, until a later start purges it.
  if (!payload) co_return std::unexpected(claim_failed());
  // Consumes the entry, so one attestation leads to one attempt. If a cancel removed it during the
  // wait, the claim stops here.
  auto pending = take_pending_claim(*state, payload->n);
  if (!pending) co_return std::unexpected(claim_failed());
  // The record is sealed and posted as the signed-in account: after a switch of accounts
  // during the sign-in it would go out as someone other than the member who began it.
  auto signed_in_call = core::active_user_for_signing(state);
  auto signed_in = co_await std::move(signed_in_call);
  if (!signed_in || *signed_in != pending->user_id) co_return std::unexpected(claim_failed());
  if (!attestation_current(*payload, claims_production(*state), clock.unix_ms()))
    co_return std::unexpected(claim_failed());

  auto load_call = load_group_claims(state, pending->group_id, pending->user_id);
  auto loaded = co_await std::move(load_call);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // An accepted claim for the same Discord account settles the matter without a new record: the
  // same member gets the existing claim back, another member gets DiscordClaimTaken.
  if (const GroupClaim* held = accepted_claim_of(loaded->claims, payload->discord_user_id)) {
    if (held->user_id == pending->user_id) co_return *held;
    co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::DiscordClaimTaken));
  }
  WireRecord record = ClaimWire{.v = kRecordVersion,
                                .attestation = std::move(callback->text),
                                .r = api::base64url_encode_unpadded(pending->r)};
  auto publish_call = publish_claim_record(state, pending->group_id, pending->conversation_id, pending->user_id,
                                           std::move(record), std::move(poster));
  auto published = co_await std::move(publish_call);
  if (!published) co_return std::unexpected(std::move(published.error()));
  // Publishing returns just an id. Loading again gives the claim as the group's records now show
  // it, including its accepted flag, which is not checked here and is left to the caller.
  auto reload_call = load_group_claims(state, pending->group_id, pending->user_id);
  auto reloaded = co_await std::move(reload_call);
  if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
  for (auto& claim : reloaded->claims)
    if (claim.claim_id == *published) co_return std::move(claim);
  co_return std::unexpected(claim_failed());
}

// Removes the entry but does not wake a wait in progress, which notices the loss when it tries to
// take the entry. An unknown nonce is ignored.
void discord_claim_cancel(core::AppState& state, std::string_view nonce) { (void)take_pending_claim(state, nonce); }

core::asio::awaitable<core::CoreResult<std::vector<GroupClaim>>> discord_claims(std::shared_ptr<core::AppState> state,
                                                                                std::string group_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto load_call = load_group_claims(state, std::move(group_id), std::move(*user));
  auto loaded = co_await std::move(load_call);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(loaded->claims);
}

// The claim must be among the group's loaded claims; an unknown id fails before anything is
// posted.
core::asio::awaitable<core::CoreResult<void>> discord_claim_withdraw(std::shared_ptr<core::AppState> state,
                                                                     std::string group_id, std::string conversation_id,
                                                                     std::string claim_id, FramedPoster poster) {
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto load_call = load_group_claims(state, group_id, *user);
  auto loaded = co_await std::move(load_call);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const auto claim = std::find_if(loaded->claims.begin(), loaded->claims.end(),
                                  [&](const GroupClaim& c) { return c.claim_id == claim_id; });
  if (claim == loaded->claims.end()) co_return std::unexpected(claim_failed());
  WireRecord record = UnclaimWire{.v = kRecordVersion, .claim_id = claim_id};
  // The owner's record is an unclaim even if the owner is also an admin. For someone else's claim
  // the record becomes a revoke, and the admin set loaded with the claims decides whether it may
  // be sent.
  if (claim->user_id != *user) {
    if (!loaded->admins.contains(*user))
      co_return std::unexpected(
          core::CoreError::user_detail(core::CoreErrorCode::GroupAdminOnly, std::string(kOthersClaimNotRevocable)));
    record = RevokeWire{.v = kRecordVersion, .claim_id = claim_id};
  }
  auto publish_call = publish_claim_record(state, std::move(group_id), std::move(conversation_id), std::move(*user),
                                           std::move(record), std::move(poster));
  auto published = co_await std::move(publish_call);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::discord_claim
