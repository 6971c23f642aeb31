// The edit outbox on its own database: a delivered edit rewrites the row and says what the
// new content and preview no longer refer to, an edit replaced meanwhile or a message
// deleted meanwhile changes nothing, a repeated identical edit keeps its envelope id, and the
// edit command's local step refuses what cannot be edited yet.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "../../support/account_database_fixture.hpp"
#include "venlox/engine/outbox/edit_outbox.hpp"
#include "venlox/engine/message_changes/message_edit.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::testing {
namespace {

using outbox::DeliveredEditReleases;
using outbox::QueuedEdit;

// The one message id used in this file. Tests store at most one message row at a time, which lets
// their queries leave out a WHERE clause.
constexpr const char* kTarget = "01HZY3K8Q4W5E6R7T8Y9ZABCD1";

// Builds message content that carries attachments. A hash given twice makes two entries, which the
// tests use to check that a file is released only once.
std::string with_files(std::initializer_list<const char*> hashes) {
  nlohmann::json att = nlohmann::json::array();
  for (const char* h : hashes) att.push_back({{"hash", h}, {"key", std::string("media/") + h}});
  return nlohmann::json{{"_att", att}, {"_txt", "t"}}.dump();
}
// Builds a stored link preview. Between the cases only the image's hash and the key made from it
// vary, and without a hash the image stays null.
std::string preview(std::optional<std::string> image_hash) {
  nlohmann::json p = {{"url", "https://e.x"}, {"title", "t"}, {"description", nullptr}, {"image", nullptr}};
  if (image_hash) {
    p["image"] = {{"key", "media/" + *image_hash}, {"url", "u"}, {"hash", *image_hash}, {"kv", 0}, {"v", nullptr},
                  {"sha", "s"}, {"ct", "image/jpeg"}, {"size", 1}, {"w", 1}, {"h", 1}, {"bh", nullptr}};
  }
  return p.dump();
}

// Works on the account database alone, with no service behind it. The tests call the outbox
// functions directly and supply the acceptance themselves, as a time string.
class EditOutboxTest : public AccountDatabaseTest {
 protected:
  core::db::Connection& db() { return *conn_; }
  // Writes a row as a sent message has it, with a ciphertext and a sent_at. The bound value only
  // views the preview text, which outlives the call. The assertion ends this helper, not the test
  // that called it.
  void store_sent(const std::string& content, const std::optional<std::string>& link_preview = std::nullopt,
                  const std::string& sender = "u1") {
    const core::db::SqlValue lp = link_preview ? core::db::SqlValue(std::string_view(*link_preview)) : nullptr;
    ASSERT_TRUE(db().execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, link_preview) "
        "VALUES (?1, 'c1', ?2, x'00', ?3, '2026-01-01T00:00:00+00:00', ?4)",
        {std::string_view(kTarget), std::string_view(sender), std::string_view(content), lp}));
  }
  // Stores an edit the way the command does and returns the queued row, including its envelope id.
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and an empty edit is returned.
  QueuedEdit queue(const std::string& content, const std::optional<std::string>& link_preview = std::nullopt) {
    auto stored = outbox::store_queued_edit(db(), "c1", kTarget, "u1", content, std::nullopt, link_preview);
    EXPECT_TRUE(stored) << stored.error().display();
    return stored ? *stored : QueuedEdit{};
  }
  // Returns -1 when the query fails or has no value. No count can equal that, so the comparison in
  // the test fails as well.
  std::int64_t number(const std::string& sql) {
    auto r = db().query_optional_integer(sql);
    EXPECT_TRUE(r && *r) << sql;
    return r && *r ? **r : -1;
  }
  // Only a failing query is an error here. A NULL column or a missing row comes back as no value,
  // which is a valid answer for the caller to compare.
  std::optional<std::string> text(const std::string& sql) {
    auto r = db().query_optional_text(sql);
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::nullopt;
  }
};
using edit_outbox_test = EditOutboxTest;

TEST_F(edit_outbox_test, ADeliveredEditReleasesWhatTheNewContentAndPreviewNoLongerReferTo) {
  struct Case {
    const char* name;
    std::string old_content;
    std::optional<std::string> old_preview;
    std::string new_content;
    std::optional<std::string> new_preview;
    std::vector<std::string> released;
    std::optional<std::string> released_image;
  };
  // Released is what the old version named and the new one does not, sorted and without repeats.
  // From A, B, B to B only A is released. From C, A, C, B to plain text it is A, B, C. Changing
  // the order releases nothing. A preview image is released only if its hash is gone, and an old
  // preview that cannot be read yields none without stopping the edit.
  const Case cases[] = {
      {"a dropped file once", with_files({"A", "B", "B"}), std::nullopt, with_files({"B"}), std::nullopt, {"A"},
       std::nullopt},
      {"every file kept", with_files({"A", "B"}), std::nullopt, with_files({"B", "A"}), std::nullopt, {}, std::nullopt},
      {"plain text before", "plain", std::nullopt, with_files({"A"}), std::nullopt, {}, std::nullopt},
      {"sorted once each", with_files({"C", "A", "C", "B"}), std::nullopt, "plain now", std::nullopt,
       {"A", "B", "C"}, std::nullopt},
      {"same image kept", "x", preview("P"), "y", preview("P"), {}, std::nullopt},
      {"image replaced by none", "x", preview("P"), "y", preview(std::nullopt), {}, "P"},
      {"preview removed", "x", preview("P"), "y", std::nullopt, {}, "P"},
      {"unreadable old preview", "x", std::string("{not json"), "y", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores its row under the same id, and the queries below expect a single message.
    ASSERT_TRUE(db().execute("DELETE FROM message"));
    store_sent(c.old_content, c.old_preview);
    const QueuedEdit edit = queue(c.new_content, c.new_preview);
    auto applied = outbox::apply_delivered_edit(db(), edit, "2026-02-01T00:00:00+00:00");
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(applied->content_hashes, c.released);
    // Compares the hash alone, since it identifies the image; no value stands for "no image
    // released".
    EXPECT_EQ(applied->old_preview_image ? std::optional<std::string>(applied->old_preview_image->hash) : std::nullopt,
              c.released_image);
    EXPECT_EQ(text("SELECT content FROM message"), c.new_content);
    EXPECT_EQ(text("SELECT edited_at FROM message"), "2026-02-01T00:00:00+00:00");
    EXPECT_EQ(number("SELECT COUNT(*) FROM outbox_edit"), 0);
  }
}

// Covers the two ways in which an acceptance can come too late: a newer edit has taken the queue
// row, or the message was deleted. Both are successes with nothing to release, but only the second
// removes the queued edit.
TEST_F(edit_outbox_test, AReplacedEditOrADeletedMessageChangesNothingAndReleasesNothing) {
  store_sent(with_files({"A"}));
  // The second call replaces the first one's row, because a message has at most one queued edit.
  // The returned copy of the first still carries the old envelope id.
  const QueuedEdit older = queue("first");
  const QueuedEdit newer = queue("second");
  ASSERT_NE(older.envelope_id, newer.envelope_id);
  // The envelope id no longer matches the queued row, so neither the newer edit nor the message
  // may be touched. Applying it would put "first" on the message and lose "second".
  auto stale = outbox::apply_delivered_edit(db(), older, "2026-02-01T00:00:00+00:00");
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, DeliveredEditReleases{});
  EXPECT_EQ(text("SELECT content FROM outbox_edit"), "second");
  EXPECT_EQ(text("SELECT content FROM message"), with_files({"A"}));

  ASSERT_TRUE(db().execute("UPDATE message SET content = NULL, deleted_at = '2026-01-05T00:00:00+00:00'"));
  // This edit does match the queued row, but its message is gone. The row is removed so that it is
  // not tried for ever, and the deleted message gets neither content nor an edited_at.
  auto late = outbox::apply_delivered_edit(db(), newer, "2026-02-01T00:00:00+00:00");
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, DeliveredEditReleases{});
  EXPECT_EQ(number("SELECT COUNT(*) FROM outbox_edit"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM message WHERE content IS NULL AND edited_at IS NULL"), 1);
}

TEST_F(edit_outbox_test, AnIdenticalRepeatKeepsItsEnvelopeAndAnythingElseTakesANewOneAndIsPendingAgain) {
  store_sent("original");
  const QueuedEdit first = queue("same", preview(std::nullopt));
  // Moves the edit out of 'pending' first, so that the check below shows the repeat setting the
  // state back and not merely leaving it alone.
  ASSERT_TRUE(outbox::mark_queued_edit(db(), kTarget, first.envelope_id, "failed"));
  const QueuedEdit repeat = queue("same", preview(std::nullopt));
  EXPECT_EQ(repeat.envelope_id, first.envelope_id);
  EXPECT_EQ(text("SELECT send_state FROM outbox_edit"), "pending");
  // Each of these calls replaces the queued edit, so `first` names a replaced envelope from here
  // on.
  EXPECT_NE(queue("same").envelope_id, first.envelope_id);  // the preview differs
  EXPECT_NE(queue("other").envelope_id, first.envelope_id);
  EXPECT_EQ(number("SELECT COUNT(*) FROM outbox_edit"), 1);

  // A mark or re-key naming a replaced envelope touches nothing.
  ASSERT_TRUE(outbox::mark_queued_edit(db(), kTarget, first.envelope_id, "rejected"));
  // Both calls succeed although they match no row. A slow drain can thus finish with an old
  // envelope without disturbing the edit that replaced it.
  ASSERT_TRUE(outbox::rekey_queued_edit(db(), kTarget, first.envelope_id, "NEW", "hijacked"));
  // Joins state and content so that one comparison covers both calls: the mark would have changed
  // "pending", the re-key "other".
  EXPECT_EQ(text("SELECT send_state || ' ' || content FROM outbox_edit"), "pending other");
}

TEST_F(edit_outbox_test, TheLocalStepRewritesAnUnsealedMessageInPlaceAndRefusesWhatCannotBeEdited) {
  // A message that has only been put into the outbox: it was not sealed or posted, so its text can
  // still be changed directly.
  ASSERT_TRUE(outbox::insert_outbox_message(
      db(), outbox::OutboxMessage{.id = kTarget, .conversation_id = "c1", .sender_id = "u1", .content = "draft",
                                  .sent_at = "2026-01-01T00:00:00+00:00"},
      {}));
  message_changes::EditRequest request{.conversation_id = "c1", .message_id = kTarget, .user_id = "u1",
                                .new_content = "redrafted", .link_preview = std::nullopt};
  auto in_place = message_changes::edit_unsent_message(db(), request, std::nullopt);
  ASSERT_TRUE(in_place) << in_place.error().display();
  // The call succeeds but its inner value is empty: the row was rewritten on the spot, so there is
  // no edit to post and nothing in outbox_edit.
  EXPECT_FALSE(*in_place);
  EXPECT_EQ(text("SELECT content FROM message"), "redrafted");
  EXPECT_EQ(number("SELECT COUNT(*) FROM outbox_edit"), 0);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    message_changes::EditRequest request;
    std::string refusal;
  };
  const std::string unavailable =
      "core_error:message_unavailable: Message not found, already deleted, or you are not the sender";
  const std::string not_yet = "core_error:message_not_sent_yet: message has not been sent yet";
  // Copies the accepted request and changes one field, so each refusal can be traced to that field
  // alone.
  auto other = [&](auto change) {
    message_changes::EditRequest r = request;
    change(r);
    return r;
  };
  // Wrong sender, wrong conversation and unknown id share one error, so the caller cannot tell
  // which applied. A staged file or a failed send gives the other error: the message exists and is
  // the user's, but cannot be edited yet.
  const Case cases[] = {
      {"another sender", [] {}, other([](auto& r) { r.user_id = "u2"; }), unavailable},
      {"another conversation", [] {}, other([](auto& r) { r.conversation_id = "c2"; }), unavailable},
      {"unknown id", [] {}, other([](auto& r) { r.message_id = "01HZY3K8Q4W5E6R7T8Y9ZABCD9"; }), unavailable},
      {"a staged file", [&] {
         ASSERT_TRUE(outbox::insert_outbox_attachment(
             db(), kTarget, 0, outbox::OutboxAttachmentMeta{.filename = "a", .content_type = "text/plain", .size = 1},
             std::vector<std::uint8_t>{1}));
       }, request, not_yet},
      {"failed", [&] {
         // Removes the file staged by the case before, which would be refused by itself. Only the
         // 'failed' state is then left to cause the refusal.
         ASSERT_TRUE(outbox::delete_outbox_attachments(db(), kTarget));
         ASSERT_TRUE(message_store::set_send_state(db(), kTarget, "failed"));
       }, request, not_yet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arrangements stay in place for the cases that follow, so the three that change nothing come
    // first.
    c.arrange();
    auto refused = message_changes::edit_unsent_message(db(), c.request, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(core::core_error_to_string(refused.error()), c.refusal);
    EXPECT_EQ(text("SELECT content FROM message"), "redrafted");
    EXPECT_EQ(number("SELECT COUNT(*) FROM outbox_edit"), 0);
  }
}

}  // namespace
}  // namespace venlox::engine::testing
