// The pool: candidate order by round robin, back-off and round trips; admission by the
// revocation evidence; the attempts of one connect (health booked on the exit and on a peer
// the failed path ran through, the last error kept, the dial's deadline); the relays a directory gives; and the refresh waits.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <map>

#include "memory_stream.hpp"
#include "overlay_documents.hpp"
#include "scratch_dir.hpp"
#include "venlox/engine/overlay/relay_pool.hpp"

namespace venlox::engine::overlay {
namespace {

using namespace std::chrono_literals;
using testing::fake_cert;
using testing::kDocNow;
using testing::revoked_entry;
using testing::revocation_payload;
using testing::signed_document;

relay::PoolRelay relay_at(std::string addr, std::uint8_t cert = 1) {
  return {.addr = std::move(addr), .region = {}, .parked_at = {}, .cert = fake_cert(cert), .is_peer = false};
}

using Backoffs = std::vector<std::optional<SteadyTime>>;
using Rtts = std::vector<std::optional<std::chrono::nanoseconds>>;

TEST(OverlayPoolOrder, CandidateOrderTable) {
  const SteadyTime now = SteadyTime{} + 1h;
  const auto ms = [](int n) { return std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(n)); };
  struct Case {
    const char* name;
    std::uint64_t call;
    Backoffs backoff;
    Rtts rtt;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"one relay in back-off is still tried", 0, {now + 1s}, {std::nullopt}, {0}},
      {"round robin from call mod n", 4, Backoffs(3), Rtts(3), {1, 2, 0}},
      {"cooling relays last", 0, {now + 1s, std::nullopt, std::nullopt}, Rtts(3), {1, 2, 0}},
      {"back-off over: in its place again", 0, {now - 1ms, std::nullopt, std::nullopt}, Rtts(3), {0, 1, 2}},
      {"120 ms fast, 121 ms slow against 100", 0, Backoffs(4), {ms(121), ms(100), ms(120), std::nullopt}, {1, 2, 3, 0}},
      {"slow ones fastest first", 0, Backoffs(4), {ms(300), ms(200), ms(100), ms(250)}, {2, 1, 3, 0}},
      {"the twentieth call keeps round robin", 19, Backoffs(4), {ms(300), ms(200), ms(100), ms(250)}, {3, 0, 1, 2}},
      {"the fortieth too", 39, Backoffs(2), {ms(300), ms(100)}, {1, 0}},
      {"best only among ready relays", 0, {now + 1s, std::nullopt, std::nullopt}, {ms(10), ms(200), ms(100)}, {2, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(order_candidates(c.call, c.backoff, c.rtt, now), c.expected) << c.name;
}

// Only a peer in back-off leaves the candidates; a relay in back-off stays (it is tried last).
TEST(OverlayPoolOrder, CoolingPeersLeaveTheCandidatesTable) {
  const SteadyTime now = SteadyTime{} + 1h;
  std::vector<relay::PoolRelay> relays = {relay_at("a:1", 1), relay_at("b:1", 2)};
  relays.push_back({.addr = "a:1", .region = {}, .parked_at = {"a:1"}, .cert = fake_cert(8), .is_peer = true});
  relays.push_back({.addr = "b:1", .region = {}, .parked_at = {"b:1"}, .cert = fake_cert(9), .is_peer = true});
  struct Case {
    const char* name;
    Backoffs backoff;
    std::vector<std::size_t> kept;
  };
  const std::vector<Case> cases = {
      {"none cooling", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {3, 0, 1, 2}},
      {"a cooling relay stays", {now + 1s, std::nullopt, std::nullopt, std::nullopt}, {3, 0, 1, 2}},
      {"a cooling peer leaves", {std::nullopt, std::nullopt, now + 1s, std::nullopt}, {3, 0, 1}},
      {"both peers cooling", {std::nullopt, std::nullopt, now + 30s, now + 1ns}, {0, 1}},
      {"a back-off that ends now is over", {std::nullopt, std::nullopt, now, now - 1s}, {3, 0, 1, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_cooling_peers({3, 0, 1, 2}, relays, c.backoff, now), c.kept) << c.name;
}

TEST(OverlayPoolOrder, RoundTripEstimateIsSmoothed) {
  EXPECT_EQ(smoothed_rtt(std::nullopt, 40ms), 40ms);
  EXPECT_EQ(std::chrono::round<std::chrono::microseconds>(smoothed_rtt(40ms, 80ms)), 50ms);
}

struct AdmitCase {
  const char* name;
  std::optional<RevocationAnchor> anchor;
  std::optional<api::ordered_json> list;
  std::string expected;  // the admitted addresses, or the refusal
};

std::string admitted_text(const std::vector<relay::PoolRelay>& relays, const AdmitCase& c) {
  RevocationGate gate(testing::operator_signer().ed_pin());
  Directory directory;
  directory.revocation = c.anchor;
  if (c.list) {
    // The list is applied before the anchor here, so a list below the anchor can be held.
    auto applied = gate_apply(gate, signed_document(*c.list), kDocNow - 5);
    EXPECT_TRUE(applied) << c.name << ": " << (applied ? "" : applied.error().display());
  }
  set_anchor(gate, directory);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < relays.size(); ++i) order.push_back(i);
  auto admitted = admit_candidates(order, relays, gate, kDocNow);
  if (!admitted) return admitted.error();
  std::string out;
  for (std::size_t index : *admitted) out += (out.empty() ? "" : " ") + relays[index].addr;
  return out;
}

TEST(OverlayPoolAdmission, AdmissionTable) {
  relay::PoolRelay peer{.addr = "r1:1", .region = {}, .parked_at = {"r1:1"}, .cert = fake_cert(9), .is_peer = true};
  const std::vector<relay::PoolRelay> relays = {relay_at("r1:1", 1), relay_at("r2:1", 2), peer};
  const auto revoke_r2_cert = api::ordered_json::array({revoked_entry(std::nullopt, fake_cert(2))});
  const auto revoke_r1_addr = api::ordered_json::array({revoked_entry("R1:1", std::nullopt)});
  const std::string refused = "overlay: no admissible relay (revocation fail-closed, list required by the directory anchor)";
  const std::vector<AdmitCase> cases = {
      {"no anchor, no list", std::nullopt, std::nullopt, "r1:1 r2:1 r1:1"},
      {"anchor count 0, no list", RevocationAnchor{7, {}, 0}, std::nullopt, "r1:1 r2:1 r1:1"},
      {"anchor count 5, no list", RevocationAnchor{7, {}, 5}, std::nullopt, refused},
      {"anchor without count, no list", RevocationAnchor{7, {}, {}}, std::nullopt, refused},
      {"list seq 6 below anchor 7", RevocationAnchor{7, {}, {}}, revocation_payload(6), refused},
      {"list seq 7 revoking a certificate", RevocationAnchor{7, {}, {}}, revocation_payload(7, revoke_r2_cert),
       "r1:1 r1:1"},
      {"revoked address takes the peer parked there", RevocationAnchor{7, {}, {}}, revocation_payload(8, revoke_r1_addr),
       "r2:1"},
      {"expired list with a requirement", RevocationAnchor{1, {}, {}},
       revocation_payload(3, api::ordered_json::array(), kDocNow), refused},
      {"expired list without a requirement", std::nullopt, revocation_payload(3, revoke_r2_cert, kDocNow),
       "r1:1 r2:1 r1:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(admitted_text(relays, c), c.expected) << c.name;
}

TEST(OverlayPoolAdmission, EverythingRevokedWithoutAnAnchorNamesNoAnchor) {
  const std::vector<relay::PoolRelay> relays = {relay_at("r1:1", 1)};
  const AdmitCase c{"all revoked", std::nullopt,
                    revocation_payload(1, api::ordered_json::array({revoked_entry("r1:1", std::nullopt)})), ""};
  EXPECT_EQ(admitted_text(relays, c), "overlay: no admissible relay (revocation fail-closed)");
}

TEST(OverlayPoolDirectory, RelaysFromDirectoryDropUndecodableEntries) {
  Directory directory;
  directory.relays = {{"a:1", api::base64_encode(fake_cert(1)), "eu"},
                      {"b:1", "not base64!", ""},
                      {"c:1", " " + api::base64_encode(fake_cert(3)) + "\n", ""}};
  directory.peers = {{api::base64_encode(fake_cert(7)), {"b:1", "c:1", "a:1"}},
                     {api::base64_encode(fake_cert(8)), {"b:1"}},
                     {"@@", {"a:1"}}};
  const auto relays = relays_from_directory(directory);
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_EQ(relays[0].region, "eu");
  EXPECT_EQ(relays[1].addr, "c:1");
  EXPECT_EQ(relays[1].cert, fake_cert(3));
  EXPECT_TRUE(relays[2].is_peer);
  EXPECT_EQ(relays[2].addr, "c:1");
  EXPECT_EQ(relays[2].parked_at, (std::vector<std::string>{"c:1", "a:1"}));
}

TEST(OverlayPoolRefresh, RefreshIntervalsTable) {
  struct Case {
    const char* name;
    std::int64_t expires_in;
    std::optional<std::uint8_t> byte;
    std::chrono::milliseconds expected;
  };
  const std::vector<Case> cases = {
      {"expiry in 10 min, no jitter", 600, 0, 300'000ms},
      {"expiry in 10 min, full jitter", 600, 255, 262'500ms},
      {"expiry in 10 min, no generator", 600, std::nullopt, 300'000ms},
      {"expiry in 2 min", 120, 0, 30'000ms},
      {"expiry in 2 min, jittered", 120, 255, 30'000ms},
      {"already expired", -50, 128, 30'000ms},
      {"expiry in a day: capped", 86'400, 0, 3'300'000ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_refresh_interval(kDocNow + c.expires_in, kDocNow, c.byte), c.expected) << c.name;
  EXPECT_EQ(jitter_around(60, 0), 52'500ms);
  EXPECT_EQ(jitter_around(60, 255), 67'500ms);
  EXPECT_EQ(jitter_around(60, std::nullopt), 60'000ms);
  EXPECT_EQ(jitter_below(0, 200), 1ms);
}

// Dials as the test says per exit address: a stream, a failure text, or a wait past the deadline.
class ScriptedDialer final : public relay::RelayDialer {
 public:
  enum class Answer { Stream, Fail, Hang, Slow };
  std::map<std::string, Answer> answers;
  std::vector<std::vector<std::string>> dialled;  // each dial's hop addresses, a peer's as "peer@" and its own
  std::function<void()> on_dial;
  std::optional<crypto::Bytes> gone_peer;  // a path through the peer of this certificate fails

  asio::awaitable<relay::DialResult> dial(relay::RelayPath path, relay::SharedRelayIdentity, std::string,
                                          std::uint16_t) override {
    std::vector<std::string> hops;
    bool through_gone_peer = false;
    for (const auto& hop : relay::path_hops(path)) {
      hops.push_back(hop.is_peer ? "peer@" + hop.addr : hop.addr);
      through_gone_peer = through_gone_peer || (hop.is_peer && gone_peer && hop.cert == *gone_peer);
    }
    dialled.push_back(hops);
    if (on_dial) on_dial();
    if (through_gone_peer) co_return std::unexpected(core::CoreError::message("the peer's park is gone"));
    const auto answer = answers.contains(hops.back()) ? answers[hops.back()] : Answer::Stream;
    if (answer == Answer::Hang || answer == Answer::Slow) {
      // A hung dial never finishes; a slow one a moment after the deadline's timer is armed.
      asio::steady_timer wait(co_await asio::this_coro::executor);
      if (answer == Answer::Hang) wait.expires_at(std::chrono::steady_clock::time_point::max());
      else wait.expires_after(20ms);
      (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      if (answer == Answer::Hang) co_return std::unexpected(core::CoreError::message("hung dial finished"));
    }
    if (answer == Answer::Fail) co_return std::unexpected(core::CoreError::message("refused by " + hops.back()));
    co_return std::make_unique<relay::CircuitStream>(nullptr, nullptr, std::make_shared<relay::testing::MemoryStream>(), 0);
  }
};

class OverlayPoolConnect : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<ScriptedDialer> dialer = std::make_shared<ScriptedDialer>();
  SteadyTime steady_now = SteadyTime{} + 1h;
  std::filesystem::path guard_file =
      venlox::testing::scratch_dir("overlay-pool", ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
      "overlay-guards.json";

  std::shared_ptr<RelayPool> pool(std::vector<relay::PoolRelay> relays, std::chrono::nanoseconds dial_timeout = 8s,
                                  SharedRevocationGate gate = std::make_shared<RevocationGate>(std::nullopt)) {
    PoolParts parts{.app_state = {},
                    .dialer = dialer,
                    .clock = OverlayClock{.unix_seconds = [] { return kDocNow; },
                                          .steady = [this] { return steady_now; },
                                          .random_byte = [] { return std::optional<std::uint8_t>(0); }},
                    .build_identity = []() -> asio::awaitable<std::expected<relay::SharedRelayIdentity, std::string>> {
                      co_return relay::SharedRelayIdentity{};
                    }};
    return build_pool(std::move(parts), std::move(relays), 30s, dial_timeout, std::move(gate),
                      std::make_shared<GuardState>(guard_file));
  }
  // The guards the file names now; none when there is no readable file.
  std::vector<PinnedGuard> guards_in_file() {
    auto text = core::read_file_text(guard_file);
    if (!text) return {};
    auto parsed = parse_guard_file(*text);
    return parsed ? parsed->guards : std::vector<PinnedGuard>{};
  }
  std::string connect(RelayPool& pool) {
    auto done = asio::co_spawn(io, pool.open("ds.example", 443), asio::use_future);
    // Until the answer: a hung dial left behind keeps its own task waiting in the context.
    io.restart();
    while (done.wait_for(0s) != std::future_status::ready) {
      if (io.run_one() == 0) return "the open never answered";
    }
    auto opened = done.get();
    return opened ? "stream" : opened.error();
  }
};

TEST_F(OverlayPoolConnect, EmptyPoolFailsAtOnce) {
  auto empty = pool({});
  EXPECT_EQ(connect(*empty), "overlay: no relay endpoint / pinned cert configured");
  EXPECT_TRUE(dialer->dialled.empty());
}

TEST_F(OverlayPoolConnect, FailedExitsBackOffAndTheLastErrorIsReturned) {
  auto two = pool({relay_at("a:1", 1), relay_at("b:1", 2)});
  dialer->answers = {{"a:1", ScriptedDialer::Answer::Fail}, {"b:1", ScriptedDialer::Answer::Fail}};
  EXPECT_EQ(connect(*two), "refused by b:1");
  EXPECT_EQ(dialer->dialled, (std::vector<std::vector<std::string>>{{"a:1"}, {"b:1"}}));
  const auto backoff = two->backoff_snapshot();
  EXPECT_EQ(backoff[0], steady_now + 30s);
  EXPECT_EQ(backoff[1], steady_now + 30s);

  // Call 1 starts at b, but both are cooling: walk order kept. A success clears its back-off.
  dialer->answers["a:1"] = ScriptedDialer::Answer::Stream;
  dialer->dialled.clear();
  EXPECT_EQ(connect(*two), "stream");
  EXPECT_EQ(dialer->dialled, (std::vector<std::vector<std::string>>{{"b:1"}, {"a:1"}}));
  EXPECT_FALSE(two->backoff_snapshot()[0]);
  EXPECT_TRUE(two->backoff_snapshot()[1]);
  // After 30 s the failed relay is back in its round-robin place.
  steady_now += 30s;
  dialer->dialled.clear();
  dialer->answers["b:1"] = ScriptedDialer::Answer::Stream;
  EXPECT_EQ(connect(*two), "stream");
  EXPECT_EQ(dialer->dialled, (std::vector<std::vector<std::string>>{{"a:1"}}));
}

TEST_F(OverlayPoolConnect, SuccessBooksTheRoundTripOnTheExitOnly) {
  auto three = pool({relay_at("a:1", 1), relay_at("b:1", 2), relay_at("c:1", 3)});
  dialer->on_dial = [this] { steady_now += 40ms; };
  EXPECT_EQ(connect(*three), "stream");
  ASSERT_EQ(dialer->dialled.size(), 1u);
  ASSERT_EQ(dialer->dialled[0].size(), 2u);  // three admitted relays: guard and exit
  const auto exit = dialer->dialled[0].back();
  const auto rtt = three->rtt_snapshot();
  for (std::size_t i = 0; i < 3; ++i) {
    if (three->relays()[i].addr == exit) { EXPECT_EQ(rtt[i], std::chrono::nanoseconds(40ms)); }
    else EXPECT_FALSE(rtt[i]) << "health booked on a non-exit hop";
  }
}

// A peer whose circuit failed (its park gone while the directory still lists it) is left out
// of the connect's next path and of every connect while its back-off lasts, so the same
// request goes through a relay-only path; after the back-off it is chosen again.
TEST_F(OverlayPoolConnect, APeerWhoseCircuitFailedIsLeftOutUntilItsBackOffPasses) {
  const std::vector<std::string> at = {"a:1", "b:1", "c:1", "d:1"};
  std::vector<relay::PoolRelay> relays;
  for (std::size_t i = 0; i < at.size(); ++i) relays.push_back(relay_at(at[i], static_cast<std::uint8_t>(i + 1)));
  relays.push_back({.addr = "a:1", .region = {}, .parked_at = at, .cert = fake_cert(9), .is_peer = true});
  auto four = pool(relays);
  const auto through_peer = [](const std::vector<std::string>& hops) {
    return std::any_of(hops.begin(), hops.end(), [](const std::string& hop) { return hop.starts_with("peer@"); });
  };

  EXPECT_EQ(connect(*four), "stream");
  ASSERT_EQ(dialer->dialled.size(), 1u);
  EXPECT_TRUE(through_peer(dialer->dialled[0])) << "a listed peer is the preferred middle hop";

  dialer->gone_peer = fake_cert(9);
  dialer->dialled.clear();
  EXPECT_EQ(connect(*four), "stream") << "the request waits for no new directory";
  ASSERT_EQ(dialer->dialled.size(), 2u);
  EXPECT_TRUE(through_peer(dialer->dialled[0]));
  EXPECT_FALSE(through_peer(dialer->dialled[1]));
  EXPECT_EQ(dialer->dialled[1].size(), 3u) << "the path keeps its length with a relay in the middle";
  EXPECT_EQ(four->backoff_snapshot()[4], steady_now + 30s);

  dialer->dialled.clear();
  EXPECT_EQ(connect(*four), "stream");
  ASSERT_EQ(dialer->dialled.size(), 1u) << "the cooling peer was tried again";
  EXPECT_FALSE(through_peer(dialer->dialled[0]));

  steady_now += 30s;
  dialer->gone_peer.reset();
  dialer->dialled.clear();
  EXPECT_EQ(connect(*four), "stream");
  ASSERT_EQ(dialer->dialled.size(), 1u);
  EXPECT_TRUE(through_peer(dialer->dialled[0])) << "the peer stays left out after its back-off";
}

TEST_F(OverlayPoolConnect, ADialPastItsDeadlineTimesOut) {
  auto one = pool({relay_at("a:1", 1)}, 50ms);
  dialer->answers = {{"a:1", ScriptedDialer::Answer::Hang}};
  EXPECT_EQ(connect(*one), "overlay: relay a:1 dial timed out");
  EXPECT_TRUE(one->backoff_snapshot()[0]);
}

// The deadline is the real clock's, wherever the injected one stands: an injected time long
// past must not cut a dial that finishes well inside its time-out.
TEST_F(OverlayPoolConnect, ADialInsideALongTimeoutFinishesWhateverTheInjectedClockSays) {
  steady_now = SteadyTime{};
  auto one = pool({relay_at("a:1", 1)}, 10min);
  dialer->answers = {{"a:1", ScriptedDialer::Answer::Slow}};
  EXPECT_EQ(connect(*one), "stream");
  EXPECT_FALSE(one->backoff_snapshot()[0]);
}

TEST_F(OverlayPoolConnect, ThreeRelaysPinTwoGuardsTwoRelaysTouchNoFile) {
  auto two = pool({relay_at("a:1", 1), relay_at("b:1", 2)});
  EXPECT_EQ(connect(*two), "stream");
  EXPECT_EQ(dialer->dialled.back().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(guard_file));

  auto three = pool({relay_at("a:1", 1), relay_at("b:1", 2), relay_at("c:1", 3)});
  EXPECT_EQ(connect(*three), "stream");
  auto text = core::read_file_text(guard_file);
  ASSERT_TRUE(text);
  auto pins = parse_guard_file(*text);
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->guards.size(), 2u);
  EXPECT_EQ(dialer->dialled.back().front(), pins->guards[0].addr == dialer->dialled.back().back()
                                                 ? pins->guards[1].addr
                                                 : pins->guards[0].addr);
}

// The directory refresh that brings a revocation of both pinned guards rewrites the guard
// file with two admitted relays before any connection is made through the new pool.
TEST_F(OverlayPoolConnect, ARefreshRevokingThePinnedGuardsReplacesThemInTheFile) {
  std::vector<relay::PoolRelay> relays;
  for (std::uint8_t i = 1; i <= 5; ++i) relays.push_back(relay_at(fmt::format("r{}:1", i), i));
  auto before = pool(relays);
  ASSERT_EQ(connect(*before), "stream");
  const auto pinned = guards_in_file();
  ASSERT_EQ(pinned.size(), 2u);

  auto revoked = api::ordered_json::array();
  std::vector<std::string> revoked_addrs;
  for (const auto& guard : pinned) {
    revoked.push_back(revoked_entry(guard.addr, std::nullopt));
    revoked_addrs.push_back(guard.addr);
  }
  auto gate = std::make_shared<RevocationGate>(testing::operator_signer().ed_pin());
  ASSERT_TRUE(gate_apply(*gate, signed_document(revocation_payload(9, revoked)), kDocNow - 5));
  Directory directory;
  directory.revocation = RevocationAnchor{9, {}, {}};
  set_anchor(*gate, directory);

  dialer->dialled.clear();
  auto refreshed = pool(relays, 8s, gate);
  EXPECT_TRUE(dialer->dialled.empty());
  const auto now_pinned = guards_in_file();
  ASSERT_EQ(now_pinned.size(), 2u);
  for (const auto& guard : now_pinned) {
    EXPECT_EQ(std::count(revoked_addrs.begin(), revoked_addrs.end(), guard.addr), 0) << guard.addr << " is revoked";
  }
  EXPECT_NE(now_pinned[0].addr, now_pinned[1].addr);
}

// A device that has pinned no guard yet draws none when a directory arrives.
TEST_F(OverlayPoolConnect, ARefreshWithoutHeldPinsWritesNoGuardFile) {
  std::vector<relay::PoolRelay> relays;
  for (std::uint8_t i = 1; i <= 4; ++i) relays.push_back(relay_at(fmt::format("r{}:1", i), i));
  auto fresh = pool(relays);
  EXPECT_FALSE(std::filesystem::exists(guard_file));
}

}  // namespace
}  // namespace venlox::engine::overlay
