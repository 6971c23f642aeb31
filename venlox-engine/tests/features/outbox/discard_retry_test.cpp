// Throwing away and retrying unsent messages against the in-process testbed: a message that
// was never sealed just goes; one whose posts failed is withdrawn first, and only a refusal
// for good lets it go without the withdrawal; an id with no row yet is remembered for the
// enqueue still running, and such memories do not pile up.
#include "../../support/outbox_send_fixture.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/outbox/outbox_flush.hpp"
#include "venlox/engine/outbox/unsent_recovery.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::testing {
namespace {

class DiscardRetryTest : public OutboxSendTest {
 protected:
  // Leaves a message that is sealed but undelivered. The ciphertext check matters, because a
  // stored seal is what makes a discard withdraw the message first.
  void fail_send(const std::string& id, const std::string& text) {
    answer(503, R"({"error":"unavailable"})", 1);
    ASSERT_FALSE(send(request(text, id), one_attempt()));
    ASSERT_EQ(send_state(id), "failed");
    ASSERT_EQ(count("SELECT length(ciphertext) > 0 FROM message WHERE id = '" + id + "'"), 1);
  }
  // The probe reports no route, so a send gives up after its first failure. fail_send depends on
  // this: it arranges one 503, and a second try would be delivered.
  static outbox::RetryOptions one_attempt() {
    outbox::RetryOptions once;
    once.probe = [] { return outbox::NetworkConditions{.route_table = outbox::RouteTable::None}; };
    return once;
  }
  // A stored unsent row that never reached the sealing step, with one staged attachment.
  void store_unsealed(const std::string& id, const std::string& state_text) {
    // The row is written straight to the store, without a send, so it holds no ciphertext. The
    // size given for the attachment is 3, to match its three bytes.
    auto stored = outbox::insert_outbox_message(
        db(), outbox::OutboxMessage{.id = id, .conversation_id = kConversation, .sender_id = kMlsUser,
                                    .content = "never sealed", .sent_at = "2026-01-01T00:00:00+00:00"},
        {});
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_TRUE(message_store::set_send_state(db(), id, state_text));
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(outbox::insert_outbox_attachment(db(), id, 0,
                                                 outbox::OutboxAttachmentMeta{.filename = "a.txt",
                                                                              .content_type = "text/plain",
                                                                              .size = 3},
                                                 bytes));
  }
  core::CoreResult<bool> discard(const std::string& id) {
    return run(outbox::discard_unsent_message(handle(), id));
  }
  // Posts of envelopes other than the message itself: its withdrawal.
  std::size_t posts_other_than(const std::string& message_id) {
    // A withdrawal travels as an envelope with its own id, so it can be told from the message by
    // comparing the id in each posted body.
    std::size_t n = 0;
    for (const auto& body : bodies_sent_to("/v1/messages/send"))
      if (nlohmann::json::parse(body)["id"] != message_id) ++n;
    return n;
  }
};
using discard_unsent_testbed = DiscardRetryTest;
using retry_unsent_testbed = DiscardRetryTest;

constexpr const char* kDiscardId = "01HZY3K8Q4W5E6R7T8Y9ZABCD1";

TEST_F(discard_unsent_testbed, AMessageNeverSealedGoesWithItsAttachmentsAndNothingIsPosted) {
  store_unsealed(kDiscardId, "failed");
  auto discarded = discard(kDiscardId);
  ASSERT_TRUE(discarded) << discarded.error().display();
  EXPECT_TRUE(*discarded);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox_attachment"), 0);
  // Nothing of the message ever left the device, so there is nothing to withdraw and the service
  // is not contacted.
  EXPECT_EQ(posts(), 0u);
}

TEST_F(discard_unsent_testbed, ADeliveredMessageIsLeftAndAnUnknownIdIsRememberedForItsEnqueue) {
  ASSERT_TRUE(send(request("delivered", kDiscardId)));
  auto delivered = discard(kDiscardId);
  ASSERT_TRUE(delivered) << delivered.error().display();
  // False means that nothing was discarded; the call itself still succeeds, and the delivered row
  // stays.
  EXPECT_FALSE(*delivered);
  EXPECT_EQ(send_state(kDiscardId), "delivered");

  const std::string unknown = "01HZY3K8Q4W5E6R7T8Y9ZABCD7";
  auto missing = discard(unknown);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_TRUE(*missing);
  // Taking the request also removes it, so the first take answers true and the second false: one
  // remembered discard stops one enqueue.
  EXPECT_TRUE(outbox::take_discard_request(state(), unknown));
  EXPECT_FALSE(outbox::take_discard_request(state(), unknown));
}

TEST_F(discard_unsent_testbed, ASealedMessageStaysWhenItsWithdrawalFailsForNowAndALaterFlushSendsIt) {
  fail_send(kDiscardId, "posted once");
  // This 503 is for the withdrawal, the next post to be made. Since it may work later, the row is
  // kept: removing it now would lose the only means of trying again.
  answer(503, R"({"error":"unavailable"})", 1);
  auto discarded = discard(kDiscardId);
  ASSERT_FALSE(discarded);
  EXPECT_EQ(send_state(kDiscardId), "failed");
  EXPECT_EQ(posts_other_than(kDiscardId), 1u);

  // The single 503 has been used up, so this flush gets through, and the message that could not be
  // withdrawn is delivered as usual.
  auto flushed = run(outbox::flush_outbox(handle()));
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(flushed->delivered, std::vector<std::string>{kDiscardId});
  EXPECT_EQ(send_state(kDiscardId), "delivered");
}

TEST_F(discard_unsent_testbed, AWithdrawalRefusedForGoodRemovesTheMessageHereAndItIsNeverDelivered) {
  fail_send(kDiscardId, "posted once");
  // A 404 will not change with another try, so the message is removed here without the withdrawal,
  // and the log says so once.
  answer(404, R"({"error":"not_found"})", 1);
  auto discarded = discard(kDiscardId);
  ASSERT_TRUE(discarded) << discarded.error().display();
  EXPECT_TRUE(*discarded);
  EXPECT_EQ(log_count(fmt::format("[outbox] discard of {}: cannot withdraw it (", kDiscardId)), 1u) << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 0);

  // An empty summary shows that no work was left for the flush. The service's log is empty too,
  // because the only post of the message was answered with 503.
  auto flushed = run(outbox::flush_outbox(handle()));
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(*flushed, outbox::OutboxFlushSummary{});
  EXPECT_TRUE(logged_ids().empty());
}

// No refusal is arranged for the withdrawal, so it is accepted: one extra post, and then the row
// goes.
TEST_F(discard_unsent_testbed, AWithdrawnMessageIsRedactedAtTheServiceBeforeItGoes) {
  fail_send(kDiscardId, "posted once");
  auto discarded = discard(kDiscardId);
  ASSERT_TRUE(discarded) << discarded.error().display();
  EXPECT_TRUE(*discarded);
  EXPECT_EQ(posts_other_than(kDiscardId), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 0);
}

TEST_F(discard_unsent_testbed, WithNoDatabaseOpenADiscardAnswersFalse) {
  store_unsealed(kDiscardId, "pending");
  // Moving the connection out leaves the optional still holding a moved-from value, so it has to
  // be reset before the database counts as closed.
  auto connection = std::move(*state().db()->connection);
  state().db()->connection.reset();
  auto discarded = discard(kDiscardId);
  auto retried = run(outbox::retry_message(handle(), kDiscardId, one_attempt()));
  // Put back before any assertion, since a failing ASSERT would leave the test at once, and the
  // last check needs the database.
  state().db()->connection.emplace(std::move(connection));
  ASSERT_TRUE(discarded) << discarded.error().display();
  // The two calls differ without a database: a discard answers false, while a retry fails with an
  // error. Neither touches the row, which is still there afterwards.
  EXPECT_FALSE(*discarded);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().display(), "Not signed in");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 1);
}

TEST_F(discard_unsent_testbed, DiscardsOfIdsNeverStoredAreForgottenAfterAFewMinutes) {
  auto& clock = core::outbox_slots(state()).clock();
  std::int64_t now = 1'800'000'000'000;
  // The clock reads the local variable by reference, so the test moves time by changing now. The
  // real clock must be back in place before that variable goes out of scope.
  clock.now_ms = [&now] { return now; };
  for (int i = 0; i < 50; ++i) {
    // Three digits keep every id at 26 characters, from 000 to 049.
    auto missing = discard(fmt::format("01HZY3K8Q4W5E6R7T8Y9ZAB{:03}", i));
    ASSERT_TRUE(missing && *missing);
  }
  EXPECT_EQ(outbox::discard_request_count(state()), 50u);
  // One step past the lifetime, so all fifty requests have run out. It takes the next discard to
  // clear them, after which only its own request is counted: 1 and not 51.
  now += outbox::kDiscardRequestLifetime.count() + 1;
  ASSERT_TRUE(discard("01HZY3K8Q4W5E6R7T8Y9ZABZZZ"));
  EXPECT_EQ(outbox::discard_request_count(state()), 1u);
  clock.now_ms = core::unix_time_ms;
}

TEST_F(retry_unsent_testbed, ARejectedMessageIsSentAgainAndAnswersItsRow) {
  store_unsealed(kDiscardId, "rejected");
  // Without the staged attachment the retry has only the text to send.
  ASSERT_TRUE(outbox::delete_outbox_attachments(db(), kDiscardId));
  auto retried = run(outbox::retry_message(handle(), kDiscardId, one_attempt()));
  ASSERT_TRUE(retried) << retried.error().display();
  // The retry answers with the row under its old id, and the service's log holds that id once: the
  // message is sent again as itself and not as a new one.
  EXPECT_EQ(retried->id, kDiscardId);
  EXPECT_EQ(retried->content, "never sealed");
  EXPECT_EQ(send_state(kDiscardId), "delivered");
  EXPECT_EQ(logged_ids(), std::vector<std::string>{kDiscardId});
}

TEST_F(retry_unsent_testbed, ADeliveredMessageWithAQueuedEditRetriesTheEdit) {
  ASSERT_TRUE(send(request("delivered", kDiscardId)));
  // The edit is queued directly in its table, so the message is delivered while its edit is still
  // waiting.
  ASSERT_TRUE(db().execute(
      "INSERT INTO outbox_edit (target_message_id, envelope_id, conversation_id, sender_id, content, created_at) "
      "VALUES (?1, 'E1', 'c1', 'u1', 'edited', '2026-01-01T00:00:00.000Z')",
      {std::string_view(kDiscardId)}));
  auto retried = run(outbox::retry_message(handle(), kDiscardId, one_attempt()));
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(retried->content, "edited");
  EXPECT_EQ(posts(), 1u);  // the message is not sent again
  const auto edits = bodies_sent_to("/v1/messages/edit");
  ASSERT_EQ(edits.size(), 1u);
  // The edit goes out under the envelope id it was queued with, and its row is removed once it has
  // been sent.
  EXPECT_EQ(nlohmann::json::parse(edits[0])["envelope_id"], "E1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox_edit"), 0);
}

}  // namespace
}  // namespace venlox::engine::testing
