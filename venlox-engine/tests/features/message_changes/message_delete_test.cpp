// Deleting messages against the in-process testbed: the sender's own message goes out as a
// redaction and a delete proved by its token, becomes a tombstone and hands its objects back;
// another member's message only an admin of the owning group deletes; an actor other than
// the signed-in user is refused before anything is sent; a delivery service that no longer
// keeps the envelope does not leave the local copy undeletable.
#include "../../support/outbox_send_fixture.hpp"
#include "venlox/engine/message_changes/message_delete.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"

namespace venlox::engine::testing {
namespace {

// Runs message_changes::delete_message through a fixture that records the requests sent and lets a
// test set the service's next answer. A test prepares rows and world state, calls remove(), then
// reads the outcome back from the request bodies, the local message row and the log. Recorded
// requests accumulate over a test, so each expected count includes what the earlier steps of that
// test sent.
constexpr const char* kDeleteOwn = "01HZY3K8Q4W5E6R7T8Y9ZABCD1";
constexpr const char* kTheirs = "01HZY3K8Q4W5E6R7T8Y9ZABCD2";

class MessageDeleteTest : public OutboxSendTest {
 protected:
  // Runs the delete to its end and returns its result. The actor defaults to the signed-in user,
  // so a test names one only to act as somebody else.
  core::CoreResult<void> remove(const std::string& id, const std::string& actor = kMlsUser) {
    return run(message_changes::delete_message(handle(), id, actor));
  }
  // Gives the parsed bodies in the order they were recorded since the test began: two deletes of
  // one message give two entries. A body that is not JSON makes parse throw, which fails the test.
  std::vector<nlohmann::json> deletes() {
    std::vector<nlohmann::json> out;
    for (const auto& body : bodies_sent_to("/v1/messages/delete")) out.push_back(nlohmann::json::parse(body));
    return out;
  }
  // Built from what was sent, not from what succeeded, so a hash whose request was answered with
  // an error is still listed.
  std::vector<std::string> collected() {
    std::vector<std::string> out;
    for (const auto& body : bodies_sent_to("/v1/attachments/delete"))
      out.push_back(nlohmann::json::parse(body)["content_hash"].get<std::string>());
    return out;
  }
  // Another member's delivered message, known to this device and to the delivery service.
  void store_theirs(const std::string& content) {
    // A failed ASSERT_TRUE leaves only this helper; the calling test goes on without the row.
    ASSERT_TRUE(db().execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) VALUES (?1, 'c1', ?2, "
        "x'00', ?3, '2026-01-01T00:00:00+00:00')",
        {std::string_view(kTheirs), std::string_view(kMemberUser), std::string_view(content)}));
    seed({{"messages", {{{"id", kTheirs}, {"conversation_id", kConversation}}}}});
  }
  // The group that owns "c1", with this user in `role` (no group at all: a direct message).
  void seed_group_role(const std::optional<std::string>& role) {
    // Without a role nothing is seeded and no group owns the conversation. With one, the other
    // member is owner and admin whatever the role, so the outcome turns on this user's role alone.
    if (!role) return;
    seed({{"groups",
           {{{"group", {{"id", kConversation}, {"name", "Garden"}, {"owner_id", kMemberUser},
                        {"created_at", "2026-01-01T00:00:00Z"}}},
             {"members",
              {{{"user_id", kMlsUser}, {"role", *role}, {"joined_at", "t1"}},
               {{"user_id", kMemberUser}, {"role", "admin"}, {"joined_at", "t0"}}}}}}}});
  }
  // A query that fails is recorded as a test failure and also reads as nullopt, so nullopt alone
  // does not tell a cleared content from a failed read.
  std::optional<std::string> content_of(const std::string& id) {
    auto r = db().query_optional_text("SELECT content FROM message WHERE id = ?1", {std::string_view(id)});
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  // Both marks must be set on the row: a deletion time with the content still there does not
  // count, and neither does a row that is missing altogether.
  bool tombstoned(const std::string& id) {
    return count("SELECT COUNT(*) FROM message WHERE id = '" + id + "' AND deleted_at IS NOT NULL AND content IS NULL") == 1;
  }
};
using message_delete_test = MessageDeleteTest;

TEST_F(message_delete_test, AnOwnMessageIsRedactedDeletedWithItsTokenAndTombstonedAndARepeatIsRefusedLocally) {
  ASSERT_TRUE(send(request("to be deleted", kDeleteOwn)));
  // The send itself is one post, the baseline for the counts below: 2 after the first delete, 3
  // after the repeat.
  ASSERT_EQ(posts(), 1u);

  auto deleted = remove(kDeleteOwn);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(posts(), 2u);  // the redaction
  auto sent = deletes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["msg_sender_id"], kMlsUser);
  EXPECT_EQ(sent[0]["actor_id"], kMlsUser);
  EXPECT_TRUE(sent[0]["delete_token"].is_string());
  EXPECT_TRUE(tombstoned(kDeleteOwn));
  // The tombstone keeps its row and its sender; only the content is cleared.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = '" + std::string(kDeleteOwn) + "' AND sender_id = 'u1'"), 1);
  bool server_tombstone = false;
  on_world([&](testbed::DsWorld& w) { server_tombstone = w.deleted_envelopes.contains(kDeleteOwn); });
  EXPECT_TRUE(server_tombstone);

  // The repeat sends both again (the service answers its tombstone with success) and then
  // finds nothing left to delete here.
  auto again = remove(kDeleteOwn);
  ASSERT_FALSE(again);
  EXPECT_EQ(core::core_error_to_string(again.error()),
            "core_error:message_unavailable: Message not found or you are not the sender");
  EXPECT_EQ(posts(), 3u);
  EXPECT_EQ(deletes().size(), 2u);
  // The repeat is answered with success, so it must not take the path that logs an envelope as
  // gone, which belongs to a 404 or 410.
  EXPECT_EQ(log_count("already gone"), 0u);
}

TEST_F(message_delete_test, AnOwnMessageHandsBackItsAttachmentsThenItsPreviewImageForCollection) {
  // The message is sent as plain text and its row is then rewritten in place, so the hashes
  // expected below can only come from the local row. They have to be read before the tombstone
  // clears the content.
  ASSERT_TRUE(send(request("with files", kDeleteOwn)));
  // What an uploaded message holds: two attachments and a preview with an image.
  ASSERT_TRUE(db().execute(
      "UPDATE message SET content = ?1, link_preview = ?2 WHERE id = ?3",
      {std::string_view(R"({"_att":[{"hash":"h-a","key":"media/a"},{"hash":"h-b","key":"media/b"}],"_txt":"x"})"),
       std::string_view(R"({"url":"https://e.x","title":"t","description":null,"image":{"key":"media/p","url":"u",)"
                        R"("hash":"h-p","kv":0,"v":null,"sha":"s","ct":"image/jpeg","size":1,"w":1,"h":1,"bh":null}})"),
       std::string_view(kDeleteOwn)}));
  // The first collection request, the one for h-a, is refused. The delete must still succeed and
  // go on to h-b and h-p.
  answer_once("/v1/attachments/delete", 500, "busy");
  auto deleted = remove(kDeleteOwn);
  ASSERT_TRUE(deleted) << deleted.error().display();
  // The order is that of the "_att" list, with the preview image last. The refused h-a is listed
  // once, so it is not asked for again.
  EXPECT_EQ(collected(), (std::vector<std::string>{"h-a", "h-b", "h-p"}));
  EXPECT_EQ(log_count("[delete_message] failed to ask the DS to collect attachment h-a"), 1u) << log_text();
  EXPECT_TRUE(tombstoned(kDeleteOwn));
}

TEST_F(message_delete_test, AnEnvelopeTheServiceNoLongerKeepsIsTombstonedHereInsteadOfStayingUndeletable) {
  for (unsigned status : {404u, 410u}) {
    SCOPED_TRACE(status);
    // Each status needs a message of its own, because the first pass leaves kDeleteOwn tombstoned.
    const std::string id = status == 404 ? kDeleteOwn : "01HZY3K8Q4W5E6R7T8Y9ZABCD3";
    ASSERT_TRUE(send(request("gone there", id)));
    answer_once("/v1/messages/delete", status, R"({"error":"gone"})");
    auto deleted = remove(id);
    ASSERT_TRUE(deleted) << deleted.error().display();
    EXPECT_TRUE(tombstoned(id));
  }
  // One line for each of the two statuses; the log is read once, after both passes.
  EXPECT_EQ(log_count("is already gone from the delivery service"), 2u) << log_text();
  // Any other refusal still fails the delete and leaves the row.
  const std::string kept = "01HZY3K8Q4W5E6R7T8Y9ZABCD4";
  ASSERT_TRUE(send(request("kept", kept)));
  answer_once("/v1/messages/delete", 500, "down");
  // A 500 does not say that the envelope is gone, so tombstoning here would hide a message the
  // service may still hold.
  EXPECT_FALSE(remove(kept));
  EXPECT_EQ(content_of(kept), "kept");
}

TEST_F(message_delete_test, AnotherMembersMessageIsDeletedOnlyByAnAdminOfTheOwningGroup) {
  struct Case {
    std::optional<std::string> role;  // none: no group owns the conversation
    std::optional<std::string> refusal;
  };
  // The order matters: the cases share one stored message, and the admin case tombstones it, so it
  // has to come last. "Admin" is refused because the role is compared with its case.
  const Case cases[] = {
      {std::nullopt, "core_error:sender_only_delete: only the sender can delete this message"},
      {"member", "core_error:group_admin_only: only group admins can delete other members' messages"},
      {"Admin", "core_error:group_admin_only: only group admins can delete other members' messages"},
      {"admin", std::nullopt},
  };
  store_theirs(R"({"_att":[{"hash":"h-a","key":"media/a"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role.value_or("no group"));
    // Groups seeded by the case before would otherwise still own the conversation and decide this
    // one.
    on_world([](testbed::DsWorld& w) { w.groups.clear(); });
    seed_group_role(c.role);
    auto deleted = remove(kTheirs);
    if (c.refusal) {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(core::core_error_to_string(deleted.error()), *c.refusal);
      EXPECT_TRUE(deletes().empty());
      EXPECT_FALSE(tombstoned(kTheirs));
      continue;
    }
    ASSERT_TRUE(deleted) << deleted.error().display();
    auto sent = deletes();
    // One body over the whole loop: the three refused cases added none.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["msg_sender_id"], kMemberUser);
    EXPECT_EQ(sent[0]["actor_id"], kMlsUser);
    // The token goes along only with a delete of one's own message; here the request names the
    // admin as actor and carries null.
    EXPECT_TRUE(sent[0]["delete_token"].is_null());
    EXPECT_TRUE(tombstoned(kTheirs));
    EXPECT_EQ(collected(), std::vector<std::string>{"h-a"});
  }
  EXPECT_EQ(posts(), 0u);  // no redaction for another member's message
}

TEST_F(message_delete_test, AnActorOtherThanTheSignedInUserIsRefusedBeforeAnythingIsSent) {
  ASSERT_TRUE(send(request("mine", kDeleteOwn)));
  store_theirs("theirs");
  // Makes the signed-in user an admin, and the helper makes kMemberUser one too. kMemberUser is
  // also the sender of kTheirs, so neither role nor authorship can explain the refusals; only the
  // actor can.
  seed_group_role("admin");
  for (const char* id : {kDeleteOwn, kTheirs}) {
    auto refused = remove(id, kMemberUser);
    ASSERT_FALSE(refused);
    EXPECT_EQ(core::core_error_to_string(refused.error()),
              "core_error:message_unavailable: you can only act as the signed-in user");
  }
  // The one post is the send at the top; no redaction followed it.
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(deletes().empty());
  EXPECT_EQ(content_of(kDeleteOwn), "mine");
  EXPECT_EQ(content_of(kTheirs), "theirs");
}

TEST_F(message_delete_test, AnUnsentMessageIsDiscardedWithoutAnyRequestAndAnUnknownOneIsUnavailable) {
  // The row is put straight into the outbox and never sent, so the service has no envelope to
  // delete.
  ASSERT_TRUE(outbox::insert_outbox_message(
      db(), outbox::OutboxMessage{.id = kDeleteOwn, .conversation_id = kConversation, .sender_id = kMlsUser,
                                  .content = "never sealed", .sent_at = "2026-01-01T00:00:00+00:00"},
      {}));
  auto deleted = remove(kDeleteOwn);
  ASSERT_TRUE(deleted) << deleted.error().display();
  // An unsent message loses its whole row instead of becoming a tombstone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 0);
  EXPECT_EQ(posts(), 0u);
  EXPECT_TRUE(deletes().empty());

  auto unknown = remove("01HZY3K8Q4W5E6R7T8Y9ZABCD9");
  ASSERT_FALSE(unknown);
  // The text differs from the one for a repeated delete, which also says that the caller may not
  // be the sender.
  EXPECT_EQ(core::core_error_to_string(unknown.error()), "core_error:message_unavailable: Message not found");
  EXPECT_TRUE(deletes().empty());
}

}  // namespace
}  // namespace venlox::engine::testing
