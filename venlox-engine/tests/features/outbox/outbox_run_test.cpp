// Runs of messages queued and sent together against the in-process testbed: the rows of a
// run stored up to the one that is refused; a post that fails stops the run at its message,
// with the ones before it delivered and it and the later ones sent, each once, by the next
// step; a run whose seals cannot be committed moves no ratchet state and posts nothing, and a
// long one, sealed a stretch at a time, stops at the stretch whose seals were refused.
#include <nlohmann/json.hpp>

#include "../../support/outbox_send_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"

namespace venlox::engine::testing {
namespace {

// ctest selects the suites by their lower-case names.
using OutboxRun = OutboxSendTest;

constexpr std::size_t kRun = 3;

// The run of case `n`, in the order it is sent.
std::vector<std::string> run_ids(int n) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kRun; ++i) ids.push_back(fmt::format("01HZY3K8Q4W5E6R7T8Y9ZABC{}{}", n, i + 1));
  return ids;
}

// "'a', 'b', 'c'" for an SQL list.
std::string sql_list(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "'" : ", '") + id + "'";
  return out;
}

std::vector<SendMessageRequest> run_requests(const std::vector<std::string>& ids) {
  std::vector<SendMessageRequest> out;
  for (const auto& id : ids)
    out.push_back(SendMessageRequest{.conversation_id = kConversation, .sender_id = kMlsUser,
                                     .content = "run " + id, .message_id = id});
  return out;
}

std::string opened_body(const std::string& opened) {
  return messages::read_framed_plaintext(
             crypto::ByteView(reinterpret_cast<const std::uint8_t*>(opened.data()), opened.size()))
      .body;
}

TEST_F(OutboxRun, ARefusedRowStopsTheRunsEnqueueAtItsMessageAndKeepsTheOnesBefore) {
  for (int at = 0; at < static_cast<int>(kRun); ++at) {
    SCOPED_TRACE(at);
    const auto ids = run_ids(at);
    // The id is taken by another sender's row: storing this one would take its place.
    auto taken = outbox::insert_outbox_message(
        db(), outbox::OutboxMessage{.id = ids[at], .conversation_id = kConversation, .sender_id = kMemberUser,
                                    .content = "someone else's", .sent_at = "2026-01-01T00:00:00+00:00"},
        {});
    ASSERT_TRUE(taken) << taken.error().display();
    auto queued = run(outbox::enqueue_messages(handle(), run_requests(ids)));
    ASSERT_TRUE(queued.failure);
    EXPECT_EQ(queued.failure->display(), "message id already in use");
    EXPECT_EQ(queued.stored.size(), static_cast<std::size_t>(at));
    for (std::size_t i = 0; i < kRun; ++i) {
      const auto mine =
          count(fmt::format("SELECT count(*) FROM message WHERE id = '{}' AND sender_id = '{}'", ids[i], kMlsUser));
      EXPECT_EQ(mine, i < static_cast<std::size_t>(at) ? 1 : 0) << ids[i];
    }
  }
  EXPECT_EQ(posts(), 0u);
}

TEST_F(OutboxRun, AFailedPostStopsTheRunAtItsMessageAndTheNextStepSendsTheRestOnce) {
  std::vector<std::string> expected_log;
  for (int at = 0; at < static_cast<int>(kRun); ++at) {
    SCOPED_TRACE(at);
    const auto ids = run_ids(at);
    auto queued = run(outbox::enqueue_messages(handle(), run_requests(ids)));
    ASSERT_FALSE(queued.failure) << queued.failure->display();
    ASSERT_EQ(queued.stored.size(), kRun);
    for (const auto& row : queued.stored) EXPECT_FALSE(row) << "nothing of the run was delivered before";

    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = "/v1/messages/send",
                                              .body_contains = ids[at],
                                              .uses_left = 1,
                                              .status = 503,
                                              .body = R"({"error":"unavailable for the test"})"});
    });
    outbox::SendRun send_run;
    auto first = run(outbox::outbox_run_step(handle(), ids, false, &send_run));
    ASSERT_TRUE(first.failure);
    ASSERT_EQ(first.sent.size(), static_cast<std::size_t>(at));
    for (int i = 0; i < at; ++i) {
      EXPECT_EQ(first.sent[i].id, ids[i]);
      EXPECT_EQ(send_state(ids[i]), "delivered");
      expected_log.push_back(ids[i]);
    }
    EXPECT_EQ(send_state(ids[at]), "failed");
    for (std::size_t i = at + 1; i < kRun; ++i) EXPECT_EQ(send_state(ids[i]), "pending") << ids[i];
    EXPECT_EQ(logged_ids(), expected_log) << "only the messages before the failed one are posted";

    auto second = run(outbox::outbox_run_step(handle(), ids, false, &send_run));
    ASSERT_FALSE(second.failure) << second.failure->display();
    ASSERT_EQ(second.sent.size(), kRun);
    for (std::size_t i = 0; i < kRun; ++i) {
      EXPECT_EQ(second.sent[i].id, ids[i]);
      EXPECT_EQ(send_state(ids[i]), "delivered") << ids[i];
    }
    for (std::size_t i = at; i < kRun; ++i) expected_log.push_back(ids[i]);
    EXPECT_EQ(logged_ids(), expected_log) << "each message of the run is posted once, in order";
  }
  // The member reads every envelope in log order: no generation was used twice.
  const auto envelopes = logged();
  ASSERT_EQ(envelopes.size(), expected_log.size());
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    auto ciphertext = api::hex_decode(envelopes[i].ciphertext);
    ASSERT_TRUE(ciphertext) << envelopes[i].id;
    EXPECT_EQ(opened_body(member_opens(*ciphertext)), "run " + envelopes[i].id);
  }
}

// All the run's seals are one commit: a database that refuses the last one's bytes keeps
// none of the run's ratchet steps, nothing is posted or known as sent, and the next step
// seals and posts each message once.
TEST_F(OutboxRun, ARunWhoseSealsCannotBeCommittedPostsNothingAndKeepsTheGroupState) {
  const auto ids = run_ids(7);
  auto queued = run(outbox::enqueue_messages(handle(), run_requests(ids)));
  ASSERT_FALSE(queued.failure) << queued.failure->display();
  const std::string before = group_state();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(db().exec(fmt::format("CREATE TEMP TRIGGER refuse_last_seal BEFORE UPDATE OF ciphertext ON message "
                                    "WHEN NEW.id = '{}' BEGIN SELECT RAISE(ABORT, 'the sealed bytes were refused'); END",
                                    ids.back())));
  auto refused = run(outbox::outbox_run_step(handle(), ids, false));
  ASSERT_TRUE(refused.failure);
  EXPECT_NE(refused.failure->display().find("the sealed bytes were refused"), std::string::npos)
      << refused.failure->display();
  EXPECT_TRUE(refused.sent.empty());
  EXPECT_EQ(group_state(), before) << "the run's ratchet steps were kept although its seals were not";
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM known_envelope WHERE id IN ({})", sql_list(ids))), 0);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM message WHERE id IN ({}) AND length(ciphertext) > 0",
                              sql_list(ids))),
            0);
  EXPECT_EQ(posts(), 0u);

  ASSERT_TRUE(db().exec("DROP TRIGGER refuse_last_seal"));
  auto sent = run(outbox::outbox_run_step(handle(), ids, false));
  ASSERT_FALSE(sent.failure) << sent.failure->display();
  EXPECT_EQ(sent.sent.size(), kRun);
  EXPECT_EQ(logged_ids(), ids);
  EXPECT_EQ(posts(), kRun);
  EXPECT_NE(group_state(), before);
  for (const auto& id : ids) {
    EXPECT_EQ(send_state(id), "delivered") << id;
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM known_envelope WHERE id = '{}' AND kind = 'own'", id)), 1);
  }
}

// A long run is sealed a stretch of 25 at a time, the next stretch while one is posted, and
// a posted stretch is marked delivered while the next one is posted. A refused seal stops the
// run at its stretch, with the stretches before it delivered and none of its ratchet steps
// kept; a refused post stops it at its message while the next stretch may already be sealed
// and the one before it marked. Either way nothing after the stop is posted, and the next step sends
// the rest once each, in order, with no generation used twice.
TEST_F(OutboxRun, ALongRunStopsAtARefusedSealOrPostWithTheMessagesBeforeItDelivered) {
  struct Case {
    const char* name;
    bool refuse_seal;  // else the post is refused
    std::size_t refused;
    std::size_t stopped_at;
  };
  constexpr std::size_t kLongRun = 60;
  const Case cases[] = {{"seal refused in the third stretch", true, 55, 50},
                        {"post refused while the next stretch seals", false, 20, 20},
                        {"post refused while the stretch before is marked delivered", false, 40, 40}};
  std::vector<std::string> expected_log;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kLongRun; ++i) ids.push_back(fmt::format("01HZY3K8Q4W5E6R7T8Y9ZAB{}{:02}", n, i));
    ++n;
    auto queued = run(outbox::enqueue_messages(handle(), run_requests(ids)));
    ASSERT_FALSE(queued.failure) << queued.failure->display();
    const std::string refused_id = ids[c.refused];
    if (c.refuse_seal) {
      ASSERT_TRUE(db().exec(fmt::format("CREATE TEMP TRIGGER refuse_seal BEFORE UPDATE OF ciphertext ON message "
                                        "WHEN NEW.id = '{}' BEGIN SELECT RAISE(ABORT, 'the sealed bytes were refused'); END",
                                        refused_id)));
    } else {
      testbed_.on_server_thread([&](testbed::Server& s) {
        s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                                .path = "/v1/messages/send",
                                                .body_contains = refused_id,
                                                .uses_left = 1,
                                                .status = 503,
                                                .body = R"({"error":"unavailable for the test"})"});
      });
    }
    auto stopped = run(outbox::outbox_run_step(handle(), ids, false));
    ASSERT_TRUE(stopped.failure);
    ASSERT_EQ(stopped.sent.size(), c.stopped_at);
    for (std::size_t i = 0; i < c.stopped_at; ++i) {
      EXPECT_EQ(stopped.sent[i].id, ids[i]);
      expected_log.push_back(ids[i]);
    }
    EXPECT_EQ(send_state(ids[c.stopped_at]), "failed");
    for (std::size_t i = c.stopped_at + 1; i < kLongRun; ++i) EXPECT_EQ(send_state(ids[i]), "pending") << ids[i];
    EXPECT_EQ(logged_ids(), expected_log) << "nothing after the stop is posted";
    if (c.refuse_seal) {
      const std::vector<std::string> refused_stretch(ids.begin() + 50, ids.end());
      EXPECT_EQ(count(fmt::format("SELECT count(*) FROM known_envelope WHERE id IN ({})", sql_list(refused_stretch))), 0);
      EXPECT_EQ(count(fmt::format("SELECT count(*) FROM message WHERE id IN ({}) AND length(ciphertext) > 0",
                                  sql_list(refused_stretch))),
                0);
      ASSERT_TRUE(db().exec("DROP TRIGGER refuse_seal"));
    }

    auto rest = run(outbox::outbox_run_step(handle(), ids, false));
    ASSERT_FALSE(rest.failure) << rest.failure->display();
    ASSERT_EQ(rest.sent.size(), kLongRun);
    for (std::size_t i = c.stopped_at; i < kLongRun; ++i) expected_log.push_back(ids[i]);
    EXPECT_EQ(logged_ids(), expected_log) << "each message of the run is posted once, in order";
    for (const auto& id : ids) EXPECT_EQ(send_state(id), "delivered") << id;
  }
  const auto envelopes = logged();
  ASSERT_EQ(envelopes.size(), expected_log.size());
  for (const auto& envelope : envelopes) {
    auto ciphertext = api::hex_decode(envelope.ciphertext);
    ASSERT_TRUE(ciphertext) << envelope.id;
    EXPECT_EQ(opened_body(member_opens(*ciphertext)), "run " + envelope.id);
  }
}

// A sent run keeps the order it was queued in on the conversation's line, posts each message
// with the time stored for it, and every message stays in the search index exactly once
// through the run's restamps.
TEST_F(OutboxRun, ASentRunKeepsItsOrderItsTimesAndItsSearchEntries) {
  const auto ids = run_ids(8);
  const std::string in_index = "SELECT count(*) FROM message_fts WHERE message_fts MATCH 'run'";
  auto queued = run(outbox::enqueue_messages(handle(), run_requests(ids)));
  ASSERT_FALSE(queued.failure) << queued.failure->display();
  EXPECT_EQ(count(in_index), static_cast<std::int64_t>(kRun)) << "the queued run is searchable";

  auto sent = run(outbox::outbox_run_step(handle(), ids, false));
  ASSERT_FALSE(sent.failure) << sent.failure->display();
  ASSERT_EQ(sent.sent.size(), kRun);
  EXPECT_EQ(count(in_index), static_cast<std::int64_t>(kRun)) << "each message indexed once after its new time";
  const auto envelopes = logged();
  ASSERT_EQ(envelopes.size(), kRun);
  std::string previous;
  for (std::size_t i = 0; i < kRun; ++i) {
    auto stored = db().query_optional_text("SELECT sent_at FROM message WHERE id = ?1", {std::string_view(ids[i])});
    ASSERT_TRUE(stored && *stored) << ids[i];
    EXPECT_EQ(envelopes[i].id, ids[i]);
    EXPECT_EQ(envelopes[i].sent_at, **stored) << "posted with the time it is stored under";
    EXPECT_EQ(sent.sent[i].sent_at, **stored);
    auto later = api::parse_rfc3339(**stored);
    ASSERT_TRUE(later) << **stored;
    if (!previous.empty()) {
      EXPECT_LT(*api::parse_rfc3339(previous), *later) << ids[i] << " keeps its place in the run";
    }
    previous = **stored;
  }
}

}  // namespace
}  // namespace venlox::engine::testing
