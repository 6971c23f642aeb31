// The send command's whole road against the in-process testbed, this device and a member in
// one group: one sealed envelope per message id, older unsent rows of the conversation first
// in (sent_at, id) order, re-seals when the log is ahead, and the retries of a transient
// failure on the outbox's own clock; a run of sends that catches up once, and again once the
// log moved under it; a seal whose bytes cannot be stored keeps nothing of its ratchet step.
#include <nlohmann/json.hpp>

#include "../../support/outbox_send_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"

namespace venlox::engine::testing {
namespace {

using namespace std::chrono_literals;

// ctest selects the suites by their lower-case names.
using OutboxSend = OutboxSendTest;

constexpr const char* kSendId = "01HZY3K8Q4W5E6R7T8Y9ZABCDE";

TEST_F(OutboxSend, OneSealedEnvelopeLandsAndTheSameIdAddsNothing) {
  auto sent = send(request("hello", kSendId));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(sent->id, kSendId);
  EXPECT_EQ(sent->content, "hello");
  EXPECT_EQ(send_state(kSendId), "delivered");
  auto again = send(request("hello", kSendId));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *sent);

  const auto envelopes = logged();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& e = envelopes.front();
  EXPECT_EQ(e.id, kSendId);
  EXPECT_FALSE(e.ciphertext.empty());
  EXPECT_EQ(e.ciphertext.find_first_not_of("0123456789abcdef"), std::string::npos) << "lower-case hex";
  EXPECT_TRUE(e.delete_token_hash);
  EXPECT_EQ(e.generation, 0);
  EXPECT_EQ(e.epoch, 1);
  EXPECT_EQ(posts(), 1u) << "a delivered id is answered from its row";
  const auto body = nlohmann::json::parse(bodies_sent_to("/v1/messages/send").front());
  EXPECT_EQ(body["sender_id"], "sealed");
}

// Sends ask the loose rule of the pre-seal check on the group's own clock: the first send
// sweeps the group, the same membership version is swept again only once 600 whole seconds
// passed, and a moved version at once. The sweep is seen as its roster read.
TEST_F(OutboxSend, TheFirstSendSweepsTheGroupAndAgainAfterTenMinutesOrWhenTheVersionMoves) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  state().mls().pre_seal_clock = [&now] { return now; };
  const auto sweeps = [&] {
    std::size_t n = 0;
    for (const auto& body : bodies_sent_to(core::kCatchUpPath))
      if (nlohmann::json::parse(body).value("want_roster", false)) ++n;
    return n;
  };
  const auto send_at = [&](std::chrono::seconds later, const std::string& id) {
    now = std::chrono::steady_clock::time_point{} + 1h + later;
    auto sent = send(request("at " + id, id));
    ASSERT_TRUE(sent) << id << ": " << sent.error().display();
  };
  struct Step {
    std::chrono::seconds later;
    std::uint64_t version;
    std::size_t sweeps_after;
  } steps[] = {
      {0s, 0, 1},  // first send, at version 0
      {599s, 0, 1},
      {600s, 0, 2},
      {601s, 7, 3},  // the version moved, one second after the last sweep
      {1199s, 7u, 3},
      {1201s, 7u, 4},
  };
  int n = 0;
  for (const auto& step : steps) {
    on_world([&](testbed::DsWorld& world) { world.conversations.at(kConversation).membership_version = step.version; });
    const std::string id = fmt::format("01HZY3K8Q4W5E6R7T8Y9ZAB{:03}", ++n);
    send_at(step.later, id);
    EXPECT_EQ(sweeps(), step.sweeps_after) << "send " << n << " at +" << step.later.count() << " s";
    EXPECT_EQ(send_state(id), "delivered");
  }
}

TEST_F(OutboxSend, OlderUnsentRowsOfTheConversationGoFirstInSentAtAndIdOrder) {
  // Rows left unsent by an earlier run: two with the same time, one earlier than both.
  struct Row {
    std::string id;
    std::string sent_at;
  };
  const std::vector<Row> rows = {{"01HZY3K8Q4W5E6R7T8Y9ZABCD2", "2026-01-01T00:00:01+00:00"},
                                 {"01HZY3K8Q4W5E6R7T8Y9ZABCD1", "2026-01-01T00:00:01+00:00"},
                                 {"01HZY3K8Q4W5E6R7T8Y9ZABCD9", "2026-01-01T00:00:00+00:00"}};
  for (const auto& r : rows) {
    auto stored = outbox::insert_outbox_message(
        db(), outbox::OutboxMessage{.id = r.id, .conversation_id = kConversation, .sender_id = kMlsUser,
                                    .content = "left behind " + r.id, .sent_at = r.sent_at},
        {});
    ASSERT_TRUE(stored) << stored.error().display();
  }
  auto sent = send(request("now"));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(logged_ids(), (std::vector<std::string>{"01HZY3K8Q4W5E6R7T8Y9ZABCD9", "01HZY3K8Q4W5E6R7T8Y9ZABCD1",
                                                    "01HZY3K8Q4W5E6R7T8Y9ZABCD2", sent->id}));
  for (const auto& r : rows) EXPECT_EQ(send_state(r.id), "delivered") << r.id;
}

TEST_F(OutboxSend, ALogAheadOfTheSealIsCaughtUpWithAndResealedAtMostFourTimes) {
  const std::string behind = R"({"error":"epoch_behind","head_epoch":1,"head_generation":0})";
  answer(409, behind, 3);
  auto sent = send(request("behind three times", kSendId));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(log_count("catching up and re-sealing"), 3u) << log_text();
  EXPECT_EQ(posts(), 4u);
  EXPECT_EQ(logged_ids(), std::vector<std::string>{kSendId});

  answer(409, behind, 4);
  const std::string other = "01HZY3K8Q4W5E6R7T8Y9ZABCDF";
  auto refused = send(request("behind four times", other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            fmt::format("envelope for {} could not be sealed at the log head after 4 attempts", other));
  EXPECT_EQ(posts(), 8u);
  EXPECT_EQ(logged_ids(), std::vector<std::string>{kSendId});
  EXPECT_NE(send_state(other), "delivered");
}

TEST_F(OutboxSend, ARunCatchesUpBeforeItsFirstSealAndAfreshOnlyOnceTheLogMovedUnderIt) {
  outbox::SendRun send_run;
  const auto catch_ups = [&] { return bodies_sent_to(core::kCatchUpPath).size(); };
  const auto queue_and_step = [&](const std::string& id) -> core::CoreResult<message_store::MessageRow> {
    auto queued = run(outbox::enqueue_message(handle(), request("run " + id, id), id));
    if (!queued) return std::unexpected(std::move(queued.error()));
    EXPECT_FALSE(*queued) << id << " was delivered before it was queued";
    return run(outbox::outbox_step(handle(), id, std::nullopt, false, &send_run));
  };
  const std::vector<std::string> ids = {"01HZY3K8Q4W5E6R7T8Y9ZABCD1", "01HZY3K8Q4W5E6R7T8Y9ZABCD2",
                                        "01HZY3K8Q4W5E6R7T8Y9ZABCD3", "01HZY3K8Q4W5E6R7T8Y9ZABCD4"};

  const auto before = catch_ups();
  auto first = queue_and_step(ids[0]);
  ASSERT_TRUE(first) << first.error().display();
  const auto after_first = catch_ups();
  EXPECT_GT(after_first, before) << "the run's first send catches the conversation up";
  auto second = queue_and_step(ids[1]);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(catch_ups(), after_first) << "the run's second send seals on the first one's catch-up";

  // The member moves the group on: the run's next seal is at an epoch the log has closed.
  ASSERT_EQ(member_commits(), 200u);
  auto stale = queue_and_step(ids[2]);
  ASSERT_TRUE(stale) << stale.error().display();
  EXPECT_EQ(log_count("catching up and re-sealing"), 1u) << log_text();
  const auto after_moved = catch_ups();
  auto fresh = queue_and_step(ids[3]);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_GT(catch_ups(), after_moved) << "the send after the log moved catches up again";
  EXPECT_EQ(log_count("catching up and re-sealing"), 1u) << "a fresh catch-up seals at the head: " << log_text();

  // A send that failed leaves the run without its catch-up: the send tried again asks anew.
  answer(503, R"({"error":"unavailable for the test"})", 1);
  const std::string failing = "01HZY3K8Q4W5E6R7T8Y9ZABCD5";
  EXPECT_FALSE(queue_and_step(failing));
  const auto after_failure = catch_ups();
  auto retried = queue_and_step(failing);
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_GT(catch_ups(), after_failure) << "the send after a failed one catches up again";

  EXPECT_EQ(logged_ids(), (std::vector<std::string>{ids[0], ids[1], ids[2], ids[3], failing}));
  for (const auto& id : ids) EXPECT_EQ(send_state(id), "delivered") << id;
  EXPECT_EQ(send_state(failing), "delivered");
  // The member, at the new epoch, reads what was sealed after its commit.
  const auto envelopes = logged();
  ASSERT_EQ(envelopes.size(), ids.size() + 1);
  for (std::size_t i = 2; i < ids.size(); ++i) {
    auto ciphertext = api::hex_decode(envelopes[i].ciphertext);
    ASSERT_TRUE(ciphertext) << ids[i];
    const std::string opened = member_opens(*ciphertext);
    EXPECT_EQ(messages::read_framed_plaintext(crypto::ByteView(
                  reinterpret_cast<const std::uint8_t*>(opened.data()), opened.size())).body,
              "run " + ids[i])
        << opened;
  }
}

// The ratchet state a seal moves and the sealed bytes are one commit: when the bytes cannot
// be stored, the group's stored state is as it was, nothing is known as sent or posted, and
// the next send of the same id seals and posts it once.
TEST_F(OutboxSend, ASealWhoseBytesCannotBeStoredLeavesTheRatchetStateAsItWas) {
  const std::string before = group_state();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(db().exec("CREATE TEMP TRIGGER refuse_sealed_bytes BEFORE UPDATE OF ciphertext ON message "
                        "BEGIN SELECT RAISE(ABORT, 'the sealed bytes were refused'); END"));
  auto refused = send(request("not stored", kSendId));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("the sealed bytes were refused"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(group_state(), before) << "the seal's ratchet step was kept although its bytes were not";
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM known_envelope WHERE id = '{}'", kSendId)), 0);
  EXPECT_EQ(posts(), 0u);

  ASSERT_TRUE(db().exec("DROP TRIGGER refuse_sealed_bytes"));
  auto sent = send(request("not stored", kSendId));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(logged_ids(), std::vector<std::string>{kSendId});
  EXPECT_NE(group_state(), before);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM known_envelope WHERE id = '{}' AND kind = 'own'", kSendId)), 1);
}

TEST_F(OutboxSend, ATransientFailureIsTriedFourTimesWithARouteAndOnceWithout) {
  struct Case {
    std::string name;
    outbox::RouteTable route;
    std::size_t attempts;
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::vector<Case> cases = {{"with a default route", outbox::RouteTable::Found, 4, {2s, 5s, 15s}},
                                   {"with only loopback", outbox::RouteTable::None, 1, {}}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("01HZY3K8Q4W5E6R7T8Y9ZABCD{}", n++);
    const auto posts_before = posts();
    const auto waits_before = retry_waits().size();
    const auto lines_before = log_count("trying again in");
    answer(503, R"({"error":"unavailable"})", 4);
    outbox::RetryOptions options;
    const auto route = c.route;
    options.probe = [route] { return outbox::NetworkConditions{.route_table = route}; };
    auto failed = send(request("while the service is down", id), options);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(posts() - posts_before, c.attempts) << c.name;
    const auto waits = retry_waits();
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin() + static_cast<std::ptrdiff_t>(waits_before),
                                                     waits.end()),
              c.waits)
        << c.name;
    EXPECT_EQ(log_count("trying again in") - lines_before, c.waits.size()) << c.name;
    EXPECT_EQ(send_state(id), "failed") << c.name;
    testbed_.on_server_thread([](testbed::Server& s) { s.state().controls.clear(); });
  }
  EXPECT_EQ(log_count("trying again in 2s"), 1u);
  EXPECT_EQ(log_count("trying again in 15s"), 1u);
  EXPECT_TRUE(logged_ids().empty());
}

// A send whose attempt got no answer at all (the connection dropped) waits for its next
// attempt while looking at the server: once the server, seen unreachable, takes connections
// again the wait ends and the message goes out. A server that was reachable all along, or
// one that answered (a 503), gets the whole delay.
TEST_F(OutboxSend, AnUnansweredSendTriesAgainAsSoonAsTheServerIsBackAndOtherwiseWaits) {
  struct Case {
    std::string name;
    bool answered;                      // a 503 instead of a dropped connection
    std::vector<bool> reachable;        // what each look at the server finds (the last repeats)
    std::chrono::milliseconds slept;    // what the wait slept in all
    bool ended_early;
  };
  const std::vector<Case> cases = {
      {"down, then back", false, {false, false, true}, 2 * outbox::kServerBackCheck, true},
      {"reachable all along", false, {true}, 2s, false},
      {"down all along", false, {false}, 2s, false},
      {"an answer of the server", true, {false, true}, 2s, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("01HZY3K8Q4W5E6R7T8Y9ZABCE{}", n++);
    if (c.answered) {
      answer(503, R"({"error":"unavailable"})", 1);
    } else {
      testbed_.on_server_thread([](testbed::Server& s) {
        s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::drop, .path = "/v1/messages/send",
                                                .uses_left = 1});
      });
    }
    auto looks = std::make_shared<std::size_t>(0);
    outbox::RetryOptions options;
    options.probe = [] { return outbox::NetworkConditions{.route_table = outbox::RouteTable::Found}; };
    const auto reachable = c.reachable;
    options.server_reachable = [looks, reachable](std::shared_ptr<core::AppState>) -> boost::asio::awaitable<bool> {
      co_return reachable[std::min((*looks)++, reachable.size() - 1)];
    };
    const auto sleeps_before = sleep_.delays().size();
    const auto back_before = log_count("the server takes connections again");
    auto sent = send(request("across an outage", id), options);
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(send_state(id), "delivered");
    const auto sleeps = sleep_.delays();
    std::chrono::milliseconds slept{0};
    for (auto i = sleeps_before; i < sleeps.size(); ++i)
      if (sleeps[i] <= 2s) slept += sleeps[i];  // the lease's own renewals are longer
    // The wait counts the real time its looks take against the delay, so a slow run sleeps
    // a few milliseconds less; it never sleeps more, and never skips a whole step.
    EXPECT_LE(slept, c.slept);
    EXPECT_GT(slept, c.slept - outbox::kServerBackCheck);
    EXPECT_EQ(log_count("the server takes connections again") - back_before, c.ended_early ? 1u : 0u);
    EXPECT_EQ(*looks > 0, !c.answered) << "the server is looked at only after no answer";
  }
  EXPECT_EQ(logged_ids().size(), cases.size());
}

}  // namespace
}  // namespace venlox::engine::testing
