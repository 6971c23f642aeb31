// Owed receipts against the in-process testbed, this device (u1) and a member (u2) in the
// group of "c1": the owed rows folded into frames, the frames sealed and posted only in a
// direct conversation this user may read and only while receipts are on, rows forgotten once
// sent or refused for good and kept while the service fails or the account is locked, and the
// delivered receipt an ingest of the member's message sends.
#include <gtest/gtest.h>

#include "../../support/ingest_fixture.hpp"
#include <grovekit/incoming.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/engine/ingest_commands.hpp"
#include "venlox/engine/outbox/owed_receipts.hpp"

namespace venlox::engine::testing {
namespace {

using outbox::ReceiptBatch;

// The tests write rows into receipt_owed by hand and then run a pass, so each outcome can be read
// from three places: the rows left, the posts made and the envelopes the testbed logged.
class ReceiptsTest : public IngestTest {
 protected:
  // The kind changes in the testbed's world, not in this device's database. at() throws for a
  // conversation the world does not have, so the fixture must have created it first.
  void make_kind(const std::string& kind) {
    on_world([&](testbed::DsWorld& world) { world.conversations.at(kConversation).kind = kind; });
  }
  // Inserting the row directly lets a test choose its time and conversation freely. ASSERT_TRUE
  // leaves only this helper: after a failed insert the test is marked failed, but its body runs
  // on.
  void owe(const std::string& kind, const std::string& id, const std::string& at,
           const std::string& conversation = kConversation) {
    auto r = db().execute("INSERT INTO receipt_owed (conversation_id, message_id, kind, at) VALUES (?1, ?2, ?3, ?4)",
                          {std::string_view(conversation), std::string_view(id), std::string_view(kind),
                           std::string_view(at)});
    ASSERT_TRUE(r) << r.error().display();
  }
  std::int64_t owed() { return count("SELECT COUNT(*) FROM receipt_owed"); }
  core::CoreResult<void> flush(std::vector<std::string> ids = {}) {
    return run(outbox::flush_owed_receipts(handle(), kMlsUser, kConversation, std::move(ids)));
  }
  // What the member's group reads from a logged envelope of this device.
  std::optional<messages::ReceiptFrame> open_as_member(const testbed::DsEnvelope& envelope) {
    // Each step that cannot go on answers nullopt, so a comparison with an expected frame fails as
    // a plain mismatch.
    auto bytes = api::hex_decode(envelope.ciphertext);
    if (!bytes) return std::nullopt;
    auto message = grovekit::decode_exact_with(*bytes, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
    if (!message) return std::nullopt;
    mls::MlsKvStorage storage(member_db());
    // Processing moves the member's group state on, and MLS uses a message key once. Open each
    // envelope a single time, and several of them in the order they were logged.
    auto processed = grovekit::process_message(*member_group_, storage, *message);
    if (!processed) return std::nullopt;
    const auto* app = std::get_if<grovekit::ApplicationData>(&processed->content);
    if (!app) return std::nullopt;
    return messages::read_receipt_frame(app->data);
  }
};
using receipts_pass = ReceiptsTest;

// The argument counts seconds into the hour, so 255 gives 00:04:15. The zero padding makes text
// order equal time order, which holds as long as the argument stays below 3600.
std::string at_of(int i) { return fmt::format("2026-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60); }

TEST_F(receipts_pass, OwedRowsFoldIntoFramesOfAtMost256DeliveredFirstAndOneReadFramePerTime) {
  // 300 deliveries overflow one frame of 256 and leave 44 for a second. The four reads have three
  // different times, which makes three more frames and five in all.
  for (int i = 0; i < 300; ++i) owe("delivered", fmt::format("d{:03}", i), at_of(i));
  owe("read", "r1", at_of(1));
  owe("read", "r2", at_of(1));
  owe("read", "r3", at_of(2));
  owe("read", "r4", at_of(3));
  auto batches = outbox::load_owed_receipt_batches(db(), kConversation);
  ASSERT_TRUE(batches) << batches.error().display();
  ASSERT_EQ(batches->size(), 5u);
  EXPECT_FALSE((*batches)[0].is_read);
  EXPECT_EQ((*batches)[0].message_ids.size(), 256u);
  // A frame has room for one time only. Row 255 is the last of the first 256, so its time stands
  // for them all.
  EXPECT_EQ((*batches)[0].at, at_of(255)) << "the latest delivery time of the frame";
  EXPECT_EQ((*batches)[1].message_ids.size(), 44u);
  EXPECT_EQ((*batches)[2], (ReceiptBatch{true, at_of(1), {"r1", "r2"}}));
  EXPECT_EQ((*batches)[3], (ReceiptBatch{true, at_of(2), {"r3"}}));
  EXPECT_EQ((*batches)[4], (ReceiptBatch{true, at_of(3), {"r4"}}));

  std::vector<std::string> ids;
  // 513 ids are two full frames and one id over, so the third chunk holds just "512". No ids must
  // give no chunk at all, not one empty frame.
  for (int i = 0; i < 513; ++i) ids.push_back(std::to_string(i));
  const auto chunks = outbox::chunk_delivered_receipts(ids, "now");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].message_ids, std::vector<std::string>{"512"});
  EXPECT_TRUE(outbox::chunk_delivered_receipts({}, "now").empty());

  const auto frame = outbox::build_receipt_frame((*batches)[3]);
  ASSERT_GE(frame.size(), 2u);
  // The leading bytes are pinned as literal numbers because the round trip below would still pass
  // if writer and reader changed together, while devices already using the format would no longer
  // understand it.
  EXPECT_EQ(frame[0], 0xF8);
  EXPECT_EQ(frame[1], 1) << "read";
  EXPECT_EQ(messages::read_receipt_frame(frame), (messages::ReceiptFrame{"read", at_of(2), {"r3"}}));
  EXPECT_TRUE(outbox::receipt_flag_or_false(db()));
}

TEST_F(receipts_pass, InADirectConversationEachFrameIsSealedPostedAndForgotten) {
  make_kind("dm");
  // The two deliveries fold into one frame with the later time, 00:00:02, and the read makes its
  // own: three rows, two envelopes.
  owe("delivered", "m1", at_of(1));
  owe("delivered", "m2", at_of(2));
  owe("read", "m1", at_of(3));
  auto flushed = flush();
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(owed(), 0);
  const auto envelopes = logged();
  ASSERT_EQ(envelopes.size(), 2u);
  // Both envelopes must be recorded as this device's own, since an MLS sender cannot decrypt what
  // it sealed itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_envelope WHERE kind = 'own'"), 2);
  EXPECT_TRUE(envelopes[0].delete_token_hash);
  EXPECT_EQ(open_as_member(envelopes[0]), (messages::ReceiptFrame{"delivered", at_of(2), {"m1", "m2"}}));
  EXPECT_EQ(open_as_member(envelopes[1]), (messages::ReceiptFrame{"read", at_of(3), {"m1"}}));
}

TEST_F(receipts_pass, OutsideADirectConversationOrWithReceiptsOffTheRowsGoUnsent) {
  struct Case {
    std::string name;
    std::string kind;
    bool receipts_off;
  };
  // The case with receipts off has to stay last: its preferences row is not removed and would
  // apply to any case after it.
  const std::vector<Case> cases = {{"group", "group", false}, {"channel", "channel", false}, {"turned off", "dm", true}};
  for (const auto& c : cases) {
    make_kind(c.kind);
    if (c.receipts_off) {
      ASSERT_TRUE(db().execute("INSERT INTO preferences (preferences) VALUES ('{\"send_read_receipts\": false}')"));
    }
    owe("delivered", "m1", at_of(1));
    auto flushed = flush();
    ASSERT_TRUE(flushed) << c.name << ": " << flushed.error().display();
    // The rows are dropped although nothing was posted, so they do not pile up or go out later if
    // the kind or the preference changes.
    EXPECT_EQ(owed(), 0) << c.name;
    EXPECT_EQ(posts(), 0u) << c.name;
  }
}

TEST_F(receipts_pass, AFrameRefusedForGoodIsForgottenAndTheNextOneStillGoes) {
  make_kind("dm");
  owe("delivered", "m1", at_of(1));
  owe("read", "m1", at_of(2));
  // The refusal is used up by one post. Delivered frames go first, so it hits the delivery of m1,
  // and the read frame gets the testbed's normal answer.
  answer(404, R"({"error":"not_found"})", 1);
  auto flushed = flush();
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(log_count("[receipts] a receipt frame for c1 refused for good: "), 1u) << log_text();
  EXPECT_EQ(owed(), 0);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(open_as_member(logged()[0]), (messages::ReceiptFrame{"read", at_of(2), {"m1"}}));
}

TEST_F(receipts_pass, ATransientFailureOrALockedAccountKeepsTheRowsOwed) {
  make_kind("dm");
  owe("delivered", "m1", at_of(1));
  owe("read", "m1", at_of(2));
  // The 503 also answers one post only. The pass must stop there: had it gone on, the read frame
  // would have been accepted and one row would be left, not two.
  answer(503, R"({"error":"unavailable"})", 1);
  auto failed = flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(owed(), 2) << "neither the failed frame nor the one after it";

  std::optional<core::UnlockedKeys> keys = std::move(state().unlocked_keys().value);
  // A moved-from optional still holds a value, so without this reset the account would not count
  // as locked.
  state().unlocked_keys().value.reset();
  auto locked = flush();
  ASSERT_TRUE(locked) << locked.error().display();
  EXPECT_EQ(owed(), 2);
  // The single post is the one answered 503 above. The locked pass reports success yet adds none.
  EXPECT_EQ(posts(), 1u) << "nothing sealed while locked";
  state().unlocked_keys().value = std::move(keys);

  auto sent = flush();
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(owed(), 0);
  EXPECT_EQ(logged().size(), 2u);
}

TEST_F(receipts_pass, ACallDuringARunningPassHandsItsIdsOverAndReturnsAtOnce) {
  auto slots = core::outbox_slots_of(state());
  {
    // An entry in receipt_drains is what marks a pass as running for a conversation. The inner
    // scope releases the lock before flush() has to look at the map.
    std::lock_guard lock(slots->receipt_drains_lock);
    slots->receipt_drains[kConversation] = core::ReceiptDrainEntry{};
  }
  auto flushed = flush({"m7", "m8"});
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(posts(), 0u);
  std::lock_guard lock(slots->receipt_drains_lock);
  const auto& entry = slots->receipt_drains.at(kConversation);
  EXPECT_TRUE(entry.rerun);
  EXPECT_EQ(entry.pending_ids, (std::vector<std::string>{"m7", "m8"}));
  // No real pass stands behind the planted entry, so nothing else would take it out.
  slots->receipt_drains.clear();
}

TEST_F(receipts_pass, TheAllConversationsPassGoesOnPastAConversationThatFails) {
  make_kind("dm");
  // The fixture has no conversation "gone", so sending for it fails. That failure is logged and
  // its row kept, while the whole pass still succeeds and c1 is sent.
  owe("delivered", "m1", at_of(1), "gone");
  owe("delivered", "m2", at_of(2));
  auto flushed = run(outbox::flush_all_owed_receipts(handle(), kMlsUser));
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(log_count("[receipts] owed receipts for gone not sent yet: "), 1u) << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed WHERE conversation_id = 'gone'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_owed WHERE conversation_id = 'c1'"), 0);
}

using receipts_ingest = ReceiptsTest;

TEST_F(receipts_ingest, AStoredDirectMessageIsAcknowledgedAfterItInTheLogAndAGroupOneIsNot) {
  struct Case {
    std::string kind;
    std::size_t envelopes;
  };
  // The counts cover the whole log, which is not cleared between cases: one group message first,
  // then the direct message and its receipt on top, which makes three.
  const std::vector<Case> cases = {{"group", 1}, {"dm", 3}};
  std::uint64_t serial = 1;
  for (const auto& c : cases) {
    make_kind(c.kind);
    const std::string id = test_ulid(kIngestT0, serial++);
    post(id, "hello", "2026-01-01T00:00:01+00:00");
    auto rows = run(engine::ingest_channel_envelopes(handle(), kMlsUser, kConversation));
    ASSERT_TRUE(rows) << c.kind << ": " << rows.error().display();
    const auto envelopes = logged();
    ASSERT_EQ(envelopes.size(), c.envelopes) << c.kind << "\n" << log_text();
    // The receipt must come after the message it acknowledges, so in the direct case the message
    // is second to last, at index 3 - 2 = 1.
    EXPECT_EQ(envelopes[envelopes.size() - (c.kind == "dm" ? 2 : 1)].id, id);
    if (c.kind == "dm") {
      auto frame = open_as_member(envelopes.back());
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->kind, "delivered");
      EXPECT_EQ(frame->message_ids, std::vector<std::string>{id});
    }
    EXPECT_EQ(owed(), 0) << c.kind;
  }
}

}  // namespace
}  // namespace venlox::engine::testing
