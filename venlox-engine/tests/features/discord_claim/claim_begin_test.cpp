// Starting a claim's sign-in as the signed-in member: each start its own nonce and listener,
// each nonce waited for on its own, and a start never waited for purged by a start made 900
// seconds later, not before; and a wait goes on only for the account that began the claim.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../../support/mls_testbed_fixture.hpp"
#include "claim_test_signing.hpp"
#include "venlox/engine/discord_claim/claim_flow.hpp"

namespace venlox::engine::discord_claim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a claim's start against its real loopback listener. discord_claim_begin registers a pending
// claim under its nonce and returns an address that carries the nonce and the listener's port;
// callback() plays the browser by requesting that port, and discord_claim_wait picks the outcome
// up by nonce. The callback may come before the wait, since the outcome is kept until the wait
// asks for it. The pending claims are shared state behind a mutex, which registered() takes before
// looking.
class DiscordClaimBegin : public engine::testing::MlsTestbedTest {
 protected:
  // Reads the digits after the last "&ret=", five characters long: "...&ret=41234" gives 41234. An
  // address without that parameter makes std::stoi throw, which fails the test.
  static std::uint16_t port_of(const ClaimStart& start) {
    return static_cast<std::uint16_t>(std::stoi(start.url.substr(start.url.rfind("&ret=") + 5)));
  }
  // The browser's return from the relay for `start`, with its nonce and `query` on the callback path.
  static void callback(const ClaimStart& start, std::string_view query) {
    // A blocking client with its own io_context. The test thread sits in the read below, so the
    // listener has to be served by another thread.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_of(start)));
    const std::string request = fmt::format("GET /discord-claim?n={}&{} HTTP/1.1\r\n\r\n", start.nonce, query);
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ignored;
    // Reads until the listener closes the connection. That end is reported as an error code, which
    // is expected here, so the answer's text is checked instead.
    asio::read(socket, asio::dynamic_buffer(answer), ignored);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  }
  bool registered(const std::string& nonce) {
    auto& registry = pending_claims(*handle());
    std::lock_guard lock(registry.mutex);
    return registry.entries.contains(nonce);
  }
};

TEST_F(DiscordClaimBegin, TwoStartsForOneGroupHaveTheirOwnNoncesListenersAndWaits) {
  // Both starts get the same group and channel, so the nonces cannot differ because of the
  // arguments.
  auto first = run(discord_claim_begin(handle(), "g1", "ch1"));
  auto second = run(discord_claim_begin(handle(), "g1", "ch1"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_EQ(first->nonce.size(), 43u);
  EXPECT_NE(port_of(*first), port_of(*second));
  EXPECT_NE(first->url.find("/claim/start?n=" + first->nonce + "&ret="), std::string::npos) << first->url;
  // The callbacks and waits run in the opposite order to the starts and carry different reasons.
  // If the two claims shared a listener or an outcome, the expected codes would come out swapped
  // or equal.
  callback(*second, "error=busy");
  callback(*first, "error=cancelled");
  auto second_wait = run(discord_claim_wait(handle(), second->nonce));
  auto first_wait = run(discord_claim_wait(handle(), first->nonce));
  ASSERT_FALSE(second_wait);
  ASSERT_FALSE(first_wait);
  EXPECT_EQ(second_wait.error().code(), core::CoreErrorCode::DiscordRelayUnreachable);
  EXPECT_EQ(first_wait.error().code(), core::CoreErrorCode::DiscordClaimCancelled);
}

TEST_F(DiscordClaimBegin, AStartNeverWaitedForIsPurgedByAStart900SecondsLater) {
  const auto t0 = std::chrono::steady_clock::now();
  // Replaces just the steady clock of a start, so 900 seconds pass without sleeping.
  auto at = [](std::chrono::steady_clock::time_point when) {
    ClaimFlowClock clock;
    clock.steady_now = [when] { return when; };
    return clock;
  };
  auto idle = run(discord_claim_begin(handle(), "g1", "ch1", at(t0)));
  ASSERT_TRUE(idle);
  // A start is also what purges. At 899 seconds the idle claim stays; at exactly 900 the next
  // start removes it, so the limit itself counts as expired.
  ASSERT_TRUE(run(discord_claim_begin(handle(), "g1", "ch1", at(t0 + 899s))));
  EXPECT_TRUE(registered(idle->nonce));
  ASSERT_TRUE(run(discord_claim_begin(handle(), "g1", "ch1", at(t0 + 900s))));
  EXPECT_FALSE(registered(idle->nonce));
}

#ifdef VENLOX_TEST_HOOKS
TEST_F(DiscordClaimBegin, AWaitGoesOnOnlyForTheAccountThatBeganTheClaim) {
  struct Case {
    const char* name;
    std::string signed_in;
    core::CoreErrorCode code;
  };
  // The claimant goes on to read the group's members, which this server does not know.
  const Case cases[] = {{"another account signed in meanwhile", "u9", core::CoreErrorCode::DiscordClaimFailed},
                        {"the claimant", engine::testing::kMlsUser, core::CoreErrorCode::NotGroupMember}};
  for (const auto& c : cases) {
    auto start = run(discord_claim_begin(handle(), "g1", "ch1"));
    ASSERT_TRUE(start) << c.name;
    // Changes the account after the start, so the pending claim still names the member who began
    // it.
    run(handle()->ds().signed_in_user.set(core::SignedInSession{c.signed_in}));
    // Signed for this start's nonce with the current time and the test relay's key in both rounds,
    // so the signed-in account is the one thing that differs.
    const auto attestation = testing::sign_attestation(
        testing::claim_payload("dev-1", "4242", start->nonce, now_unix_ms()), testing::relay_test_claim_key());
    callback(*start, "attestation=" + attestation);
    std::size_t posts = 0;
    // Counts the calls and would fail a post. The count must stay zero, which shows that both
    // waits end before anything is posted to the group.
    FramedPoster poster = [&posts](std::shared_ptr<core::AppState>, std::string, std::string, crypto::Bytes, std::string,
                                   messages::PlaceCheck) -> core::asio::awaitable<core::CoreResult<messages::FramedPost>> {
      ++posts;
      co_return std::unexpected(core::CoreError::message("no post in this test"));
    };
    auto waited = run(discord_claim_wait(handle(), start->nonce, {}, poster));
    // Put back before the checks, since a failing ASSERT returns at once, and because the next
    // round's start needs the claimant signed in.
    run(handle()->ds().signed_in_user.set(core::SignedInSession{engine::testing::kMlsUser}));
    ASSERT_FALSE(waited) << c.name;
    EXPECT_EQ(waited.error().code(), c.code) << c.name << ": " << waited.error().display();
    EXPECT_EQ(posts, 0u) << c.name;
    EXPECT_FALSE(registered(start->nonce)) << c.name;
  }
}
#endif

}  // namespace
}  // namespace venlox::engine::discord_claim
