// The kinds an opened envelope carries go to the handler their feature registered: the
// engine's table has one handler per kind, and a kind nobody registered is taken exactly as
// a kind the ingest does not know (an unknown payload tag, an unknown envelope kind).
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/ingest_fixture.hpp"
#include "venlox/engine/ingest_kind_table.hpp"
#include "venlox/engine/messages/ingest_kinds.hpp"
#include "venlox/engine/stores/ingest_store.hpp"

namespace venlox::engine::testing {
namespace {

using messages::IngestKind;

// The lookup, the count per kind and the table's size are checked together: the first shows that a
// handler is found, the second that no duplicate hides behind it, the third that no unlisted kind
// has one.
TEST(EngineIngestKindTable, EachKindHasOneHandlerOfTheFeatureThatOwnsIt) {
  const messages::IngestKindTable& table = engine_ingest_kinds();
  struct Case {
    IngestKind kind;
    std::string name;
  };
  const Case cases[] = {{IngestKind::edit, "edit"},
                        {IngestKind::redaction, "redaction"},
                        {IngestKind::receipts, "receipts"},
                        {IngestKind::bridge_claim, "claim"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(messages::ingest_kind_name(c.kind)));
    const auto* handler = messages::handler_for(&table, c.kind);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->name, c.name);
    EXPECT_EQ(std::count_if(table.handlers.begin(), table.handlers.end(),
                            [&](const auto& h) { return h.kind == c.kind; }),
              1);
  }
  EXPECT_EQ(table.handlers.size(), std::size(cases));
  // A missing table is a valid argument and means no handler; the nullptr run in the test below
  // relies on the same rule.
  EXPECT_EQ(messages::handler_for(nullptr, IngestKind::edit), nullptr);
}

class IngestKindsTest : public IngestTest {
 protected:
  // Compared as a whole, so an unexpected side effect fails a case even if the case does not
  // mention it. The defaults mean that nothing happened, and a case names only the fields that
  // differ.
  struct Effects {
    bool stored_as_message = false;
    bool known = false;
    std::int64_t receipts = 0;
    // Empty once the target has no content left, which is what the redaction case expects.
    std::optional<std::string> target_content;
    std::int64_t parked = 0;
    std::size_t new_messages = 0;
    friend bool operator==(const Effects&, const Effects&) = default;
  };

  // What storing `envelope` alone, with `kinds`, leaves beside the target row `target` of the
  // member (u2), reset first.
  Effects effects_of(const messages::EnvelopeItem& envelope, const messages::IngestKindTable* kinds) {
    // Receipts, parked changes and edits of an earlier run would otherwise add to this one. The
    // envelope brings a new id from next_id(), so a record of an earlier envelope cannot make it
    // look known.
    EXPECT_TRUE(db().exec("DELETE FROM message; DELETE FROM message_receipt; DELETE FROM pending_message_change;"));
    EXPECT_TRUE(db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                             "VALUES (?1, 'c1', 'u2', X'00', 'original', '2026-01-01T00:00:00+00:00')",
                             {std::string_view(target)}));
    messages::OpenContext context{kMlsUser, true, &failure_log_};
    context.kinds = kinds;
    auto result = messages::store_envelope_batch(db(), kConversation, {envelope}, context, messages::RunOrigin::Replay);
    // Null when the batch ended in another way. The expectation does not stop the function, so the
    // count of new messages below falls back to 0 instead of dereferencing it.
    const auto* done = std::get_if<messages::BatchDone>(&result);
    EXPECT_NE(done, nullptr);
    const std::string_view id = envelope.envelope.id;
    return Effects{.stored_as_message = count("SELECT COUNT(*) FROM message WHERE id = ?1", {id}) == 1,
                   .known = stores::is_known_envelope(db(), id),
                   .receipts = count("SELECT COUNT(*) FROM message_receipt"),
                   .target_content = content_of(target),
                   .parked = count("SELECT COUNT(*) FROM pending_message_change"),
                   .new_messages = done ? done->outcomes.new_messages.size() : 0};
  }
  std::string next_id() { return test_ulid(kIngestT0, ++serial_); }

  // Its time part lies before kIngestT0, so the id differs from those of next_id() and sorts ahead
  // of them.
  const std::string target = test_ulid(kIngestT0 - 1000, 1);
  std::uint64_t serial_ = 0;
};

// Each case stores four envelopes: one the ingest does not know, as the baseline, then the real
// kind with an empty table, with no table and with the engine's table. Only the last may differ
// from the baseline.
TEST_F(IngestKindsTest, AKindNobodyRegisteredIsTakenAsAnUnknownOneAndARegisteredOneIsApplied) {
  const messages::IngestKindTable nobody;
  // Differs from the bridge claim's bytes below in the first byte alone, so the different result
  // of that case comes from the tag and not from the rest of the payload.
  const crypto::Bytes unknown_tag{0xFC, 3, 0, 0, 0, 'a', 'b', 'c'};
  struct Case {
    std::string name;
    // A function and not a value, because each run needs an envelope with an id not used before.
    std::function<messages::EnvelopeItem()> envelope;
    std::function<messages::EnvelopeItem()> unknown;  // what the ingest does not know, alike
    Effects applied;                                  // with the engine's table
  };
  // An unknown envelope is not even recorded as known, whereas the applied results below set known
  // although no message row is stored.
  const Effects untouched{.target_content = "original"};
  // Expected results are for one envelope against one target: the receipt frame names a single id
  // and leaves two receipt rows, and the edit replaces the content in place without adding a
  // message or a parked change.
  const std::vector<Case> cases{
      {"receipts",
       [&] { return item(next_id(), "message", messages::write_receipt_frame({"read", "2026-01-02T00:00:00+00:00", {target}})); },
       [&] { return item(next_id(), "message", unknown_tag); },
       Effects{.known = true, .receipts = 2, .target_content = "original"}},
      {"redaction", [&] { return item(next_id(), "message", messages::write_redaction_payload(target)); },
       [&] { return item(next_id(), "message", unknown_tag); }, Effects{.known = true}},
      {"bridge claim", [&] { return item(next_id(), "message", crypto::Bytes{0xFB, 3, 0, 0, 0, 'a', 'b', 'c'}); },
       [&] { return item(next_id(), "message", unknown_tag); }, Effects{.known = true, .target_content = "original"}},
      {"edit", [&] { return edit(next_id(), target, "edited", 1); },
       [&] { return item(next_id(), "reaction", framed_text("edited"), target, 1); },
       Effects{.known = true, .target_content = "edited"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Effects unknown = effects_of(c.unknown(), &engine_ingest_kinds());
    EXPECT_EQ(unknown, untouched) << "the baseline changes nothing";
    EXPECT_EQ(effects_of(c.envelope(), &nobody), unknown);
    EXPECT_EQ(effects_of(c.envelope(), nullptr), unknown);
    EXPECT_EQ(effects_of(c.envelope(), &engine_ingest_kinds()), c.applied);
  }
}

}  // namespace
}  // namespace venlox::engine::testing
