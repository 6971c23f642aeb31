// The sign-in's bookkeeping: the pending claims of the process, a wait's hold on its
// listener's channel (a second wait, a cancel before and after the wait took it, the
// listener's error reasons, its closing, the wait's own time), the issue-time window and the
// key class, and how the relay's start address is made.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "claim_test_signing.hpp"
#include "venlox/engine/discord_claim/claim_flow.hpp"

namespace venlox::engine::discord_claim {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Tests the waiting half of a claim without a network. register_claim() puts an entry into the
// shared registry and hands back the listener's end of its channel; start_wait() runs the wait on
// the state's executor and gives a future; the test then sends an outcome, cancels or drops the
// sender, and code_of() reads the resulting error. A test that acts on a running wait must first
// see receiver_taken_within() succeed, or its action may come before the wait has taken the
// channel. The window, key and purge tests call plain functions and need no state.
class DiscordClaimWait : public engine::testing::LoggedStateTest {
 protected:
  // A pending claim of "bob" in "g1" under `nonce`, as a start leaves it; the listener's end.
  ClaimSender register_claim(const std::string& nonce, SteadyClock::time_point started = SteadyClock::now()) {
    auto channel = std::make_shared<ClaimChannel>(state().executor(), 1);
    auto& registry = pending_claims(state());
    std::lock_guard lock(registry.mutex);
    // insert_or_assign lets a test register the same nonce again and replaces an entry that is
    // still there.
    registry.entries.insert_or_assign(nonce, PendingClaim{.receiver = channel,
                                                          .group_id = "g1",
                                                          .conversation_id = "ch1",
                                                          .user_id = "bob",
                                                          .started = started,
                                                          .r = crypto::Bytes(32, 7)});
    // The caller must keep this sender for as long as the wait should go on. Destroying it counts
    // as the listener ending and cancels the wait, which is why tests hold it even when they send
    // nothing.
    return ClaimSender(channel);
  }
  // Nonce and clock are taken by value and moved into the coroutine, which goes on running after
  // this function has returned.
  std::future<core::CoreResult<GroupClaim>> start_wait(std::string nonce, ClaimFlowClock clock = {}) {
    return boost::asio::co_spawn(state_->executor(), discord_claim_wait(state_, std::move(nonce), std::move(clock)),
                                 boost::asio::use_future);
  }
  bool registered(const std::string& nonce) {
    auto& registry = pending_claims(state());
    std::lock_guard lock(registry.mutex);
    return registry.entries.contains(nonce);
  }
  // Whether the entry's receiver has been taken by a wait, checked until a deadline.
  bool receiver_taken_within(const std::string& nonce, std::chrono::milliseconds limit) {
    // The wait runs outside the test thread, so the test polls for its first visible effect: the
    // entry is still registered but its receiver is null. The deadline turns a wait that does not
    // start into a failed assertion instead of a hang.
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      {
        // The inner block releases the mutex before the yield, so the wait can get the lock it
        // needs to take the receiver.
        auto& registry = pending_claims(state());
        std::lock_guard lock(registry.mutex);
        const auto entry = registry.entries.find(nonce);
        if (entry != registry.entries.end() && !entry->second.receiver) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
  // Gives nullopt both for a wait not finished within 30 seconds and for one that succeeded, so
  // comparing with an expected code fails in either case. It consumes the future and may be called
  // once per wait.
  static std::optional<core::CoreErrorCode> code_of(std::future<core::CoreResult<GroupClaim>>& wait) {
    if (wait.wait_for(30s) != std::future_status::ready) return std::nullopt;
    auto result = wait.get();
    if (result) return std::nullopt;
    return result.error().code();
  }
};

// Made from the same group, user and 32 bytes that register_claim() puts into the entry; change
// them together.
const std::string kNonce = claim_nonce("g1", "bob", crypto::Bytes(32, 7));

TEST_F(DiscordClaimWait, ANonceNotRegisteredAndASecondWaitFailAtOnce) {
  auto unknown = start_wait("no-such-nonce");
  EXPECT_EQ(code_of(unknown), core::CoreErrorCode::DiscordClaimFailed);
  auto sender = register_claim(kNonce);
  auto first = start_wait(kNonce);
  // Without this the second wait could be the one to take the channel, and the two expected
  // results would change places.
  ASSERT_TRUE(receiver_taken_within(kNonce, 10s));
  auto second = start_wait(kNonce);
  EXPECT_EQ(code_of(second), core::CoreErrorCode::DiscordClaimFailed);
  // The first wait still holds the channel: the relay's "busy" reaches it.
  sender.send(ClaimCallback{.attestation = false, .text = "busy"});
  EXPECT_EQ(code_of(first), core::CoreErrorCode::DiscordRelayUnreachable);
  EXPECT_FALSE(registered(kNonce));
}

TEST_F(DiscordClaimWait, ACancelBeforeTheWaitTookTheChannelFailsTheWait) {
  auto sender = register_claim(kNonce);
  // The cancel comes before any wait, so the wait started afterwards fails with the same code as
  // one for an unknown nonce.
  discord_claim_cancel(state(), kNonce);
  discord_claim_cancel(state(), "never-registered");  // answers nothing and fails nothing
  auto wait = start_wait(kNonce);
  EXPECT_EQ(code_of(wait), core::CoreErrorCode::DiscordClaimFailed);
}

#ifdef VENLOX_TEST_HOOKS
TEST_F(DiscordClaimWait, ACancelAfterTheWaitTookTheChannelFailsTheAttestationThatArrivesLater) {
  auto sender = register_claim(kNonce);
  auto wait = start_wait(kNonce);
  ASSERT_TRUE(receiver_taken_within(kNonce, 10s));
  discord_claim_cancel(state(), kNonce);
  // Signed for the right nonce with the current time, so the attestation gives no reason of its
  // own to be refused; the cancel has to be remembered until it arrives.
  const auto attestation = testing::sign_attestation(
      testing::claim_payload("dev-1", "4242", kNonce, now_unix_ms()), testing::relay_test_claim_key());
  sender.send(ClaimCallback{.attestation = true, .text = attestation});
  EXPECT_EQ(code_of(wait), core::CoreErrorCode::DiscordClaimFailed);
}

TEST_F(DiscordClaimWait, AnAttestationForAnotherNonceFailsAndLeavesTheEntry) {
  auto sender = register_claim(kNonce);
  auto wait = start_wait(kNonce);
  ASSERT_TRUE(receiver_taken_within(kNonce, 10s));
  // Differs from kNonce in the user alone, carol instead of bob, so the signature is good but
  // belongs to another claim.
  const std::string other = claim_nonce("g1", "carol", crypto::Bytes(32, 7));
  sender.send(ClaimCallback{.attestation = true,
                            .text = testing::sign_attestation(testing::claim_payload("dev-1", "4242", other, now_unix_ms()),
                                                              testing::relay_test_claim_key())});
  EXPECT_EQ(code_of(wait), core::CoreErrorCode::DiscordClaimFailed);
  // An attestation for a different nonce fails the wait without forgetting the claim, unlike an
  // error reason, a closed listener or a timeout, which remove the entry.
  EXPECT_TRUE(registered(kNonce));
}
#endif

TEST_F(DiscordClaimWait, TheListenerEndingOrTheWaitsOwnTimeCancelAndForgetTheClaim) {
  {
    auto sender = register_claim(kNonce);
    auto wait = start_wait(kNonce);
    ASSERT_TRUE(receiver_taken_within(kNonce, 10s));
    {
      // Moving the sender into the inner block destroys it at the closing brace. The wait then
      // ends as cancelled, not as failed, because no outcome was sent.
      ClaimSender gone = std::move(sender);  // the listener ends without an outcome
    }
    EXPECT_EQ(code_of(wait), core::CoreErrorCode::DiscordClaimCancelled);
    EXPECT_FALSE(registered(kNonce));
  }
  // The nonce is free again, since the first part removed its entry. This sender stays alive to
  // the end, so the shortened time limit is what ends the second wait.
  auto sender = register_claim(kNonce);
  ClaimFlowClock short_wait;
  short_wait.wait_timeout = 100ms;
  auto wait = start_wait(kNonce, short_wait);
  EXPECT_EQ(code_of(wait), core::CoreErrorCode::DiscordClaimCancelled);
  EXPECT_FALSE(registered(kNonce));
}

TEST_F(DiscordClaimWait, EachErrorReasonHasItsCode) {
  struct Case {
    std::string text;
    core::CoreErrorCode code;
  };
  // Reasons are matched exactly: "Busy" with a capital and "access_denied " with a trailing space
  // are unknown texts and fall back to DiscordClaimFailed. Being busy and being rate limited share
  // a code, as do the two ways of cancelling.
  const Case cases[] = {{"busy", core::CoreErrorCode::DiscordRelayUnreachable},
                        {"rate_limited", core::CoreErrorCode::DiscordRelayUnreachable},
                        {"cancelled", core::CoreErrorCode::DiscordClaimCancelled},
                        {"access_denied", core::CoreErrorCode::DiscordClaimCancelled},
                        {"failed", core::CoreErrorCode::DiscordClaimFailed},
                        {"", core::CoreErrorCode::DiscordClaimFailed},
                        {"Busy", core::CoreErrorCode::DiscordClaimFailed},
                        {"access_denied ", core::CoreErrorCode::DiscordClaimFailed}};
  for (const auto& c : cases) EXPECT_EQ(claim_error_code(c.text), c.code) << "'" << c.text << "'";
  // Through a wait too.
  auto sender = register_claim(kNonce);
  auto wait = start_wait(kNonce);
  ASSERT_TRUE(receiver_taken_within(kNonce, 10s));
  sender.send(ClaimCallback{.attestation = false, .text = "access_denied"});
  EXPECT_EQ(code_of(wait), core::CoreErrorCode::DiscordClaimCancelled);
}

TEST(DiscordClaimWindow, TheIssueTimeWindowIsInclusiveEitherWayAndTheKeyClassMustFit) {
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    std::int64_t iat;
    const char* kid;
    bool production;
    bool current;
  };
  // With `now` in milliseconds the window is 900,000 ms, or 15 minutes, each way: exactly 900,000
  // off is still current, 900,001 is not. The key must also fit the deployment: prod-1 counts when
  // production is true, dev-1 when it is false, and "other" is refused even at the exact time.
  const Case cases[] = {
      {now - 900'000, "dev-1", false, true},  {now - 900'001, "dev-1", false, false},
      {now + 900'000, "dev-1", false, true},  {now + 900'001, "dev-1", false, false},
      {now, "dev-1", true, false},            {now, "prod-1", true, true},
      {now, "prod-1", false, false},          {now, "other", false, false},
      {1, "dev-1", false, false},
  };
  for (const auto& c : cases) {
    const AttestationPayload payload{.v = 1, .kid = c.kid, .discord_user_id = "4242", .n = kNonce, .iat = c.iat};
    EXPECT_EQ(attestation_current(payload, c.production, now), c.current) << c.iat - now << " " << c.kid;
  }
  // A clock before 1970 against the latest issue time: the difference does not fit 64 bits
  // (wrapped, it would fall inside the window).
  const AttestationPayload latest{.v = 1, .kid = "dev-1", .discord_user_id = "4242", .n = kNonce,
                                  .iat = std::numeric_limits<std::int64_t>::max()};
  // The true difference is 2^64 - 2, which wrapped to 64 bits would be -2 ms and look perfectly
  // current. The range therefore has to be checked without a plain subtraction.
  EXPECT_FALSE(attestation_current(latest, false, std::numeric_limits<std::int64_t>::min() + 1));
}

TEST(DiscordClaimWindow, AnAttestationCountsOnlyForItsNonceAndAKnownKey) {
  const auto key = testing::claim_key_from_fill(0x22);
  const ClaimKeys keys{.production = std::nullopt, .development = key.public_key()};
  // The issue time 5 lies far in the past and the attestation is still accepted below:
  // attestation_for_nonce checks key and nonce, while age is left to attestation_current.
  const auto text = testing::sign_attestation(testing::claim_payload("dev-1", "4242", kNonce, 5), key);
  EXPECT_TRUE(attestation_for_nonce(keys, text, kNonce));
  EXPECT_FALSE(attestation_for_nonce(keys, text, claim_nonce("g2", "bob", crypto::Bytes(32, 7))));
  // The same text and nonce as the accepted case, but with no key configured, so nothing can vouch
  // for the signature.
  EXPECT_FALSE(attestation_for_nonce(ClaimKeys{}, text, kNonce));
}

TEST(DiscordClaimRegistry, AStartedClaimIsPurgedAfter900SecondsNotBefore) {
  // Starts 1000 hours after the clock's epoch, so that the reading 2000 seconds before t0, used at
  // the end, is still a positive time.
  const SteadyClock::time_point t0 = SteadyClock::time_point{} + 1000h;
  std::map<std::string, PendingClaim, std::less<>> entries;
  entries["old"] = PendingClaim{.started = t0};
  entries["new"] = PendingClaim{.started = t0 + 1s};
  // One millisecond short of the limit for "old". At 900 seconds "old" is exactly at the limit and
  // goes, while "new", started a second later, is 899 seconds old and stays.
  purge_expired_claims(entries, t0 + 899s + 999ms);
  EXPECT_EQ(entries.size(), 2u);
  purge_expired_claims(entries, t0 + 900s);
  EXPECT_FALSE(entries.contains("old"));
  EXPECT_TRUE(entries.contains("new"));
  // A clock reading before a start purges nothing.
  purge_expired_claims(entries, t0 - 2000s);
  EXPECT_TRUE(entries.contains("new"));
}

TEST_F(DiscordClaimWait, TheStartAddressIsTheRelaysWithTheNonceAndPort) {
  const std::string url = claim_start_url(state(), kNonce, "41234");
  // Compares the end of the address alone, so the test does not depend on which relay host the
  // state is set up with.
  EXPECT_TRUE(url.ends_with("/claim/start?n=" + kNonce + "&ret=41234")) << url;
  EXPECT_EQ(claim_start_json(ClaimStart{.nonce = "n", .url = "u"}).dump(), R"({"nonce":"n","url":"u"})");
}

}  // namespace
}  // namespace venlox::engine::discord_claim
