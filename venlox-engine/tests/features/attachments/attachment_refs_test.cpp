// Attachment references against the in-process testbed: which "_att" entries count, the
// registration of a message's references one by one with its delete token (a refusal is
// counted and logged, the rest still go), the delivery service collecting an object once no
// message refers to it, and the once-only backfill with its pass count.
#include <set>

#include <fmt/format.h>

#include "../../support/outbox_send_fixture.hpp"
#include "venlox/core/ds/edit_calls.hpp"
#include "venlox/engine/messages/attachment_refs.hpp"
#include "venlox/engine/message_changes/message_delete.hpp"

namespace venlox::engine::testing {
namespace {

using messages::AttachmentRef;

// The message that the first two tests send through the outbox as the user's own. They then write
// "_att" content into its row, so that the same id serves the registration, the delete and the
// backfill.
constexpr const char* kOwn = "01HZY3K8Q4W5E6R7T8Y9ZABCD1";

// Content that cannot be read gives an empty list, not an error. In the row with five entries only
// h1 counts: the second has an empty hash, the third no key, the fourth is a number and the fifth
// has a number as its key. One bad entry therefore does not discard the good one beside it.
TEST(attachment_refs_test, OnlyEntriesWithANonEmptyHashAndKeyCount) {
  const std::vector<AttachmentRef> first{{.hash = "h1", .key = "k1"}};
  const struct {
    const char* content;
    std::vector<AttachmentRef> refs;
  } cases[] = {
      {"plain text", {}},
      {"{not json", {}},
      {"[1,2]", {}},
      {R"({"_att":"no list"})", {}},
      {R"({"_att":[{"hash":"h1","key":"k1"},{"hash":"","key":"k2"},{"hash":"h3"},7,{"hash":"h4","key":5}]})", first},
      {R"( {"_att":[{"hash":"h1","key":"k1"}]})", {}},  // must begin with the brace
  };
  for (const auto& c : cases) EXPECT_EQ(messages::attachment_refs_from_content(c.content), c.refs) << c.content;
}

class AttachmentRefsTest : public OutboxSendTest {
 protected:
  // Parses every register request made since the test began, in the order sent, with refused ones
  // included. Nothing resets the list, so a test with several rounds has to subtract what it had
  // already counted.
  std::vector<nlohmann::json> registers() {
    std::vector<nlohmann::json> out;
    for (const auto& b : bodies_sent_to("/v1/attachments/register")) out.push_back(nlohmann::json::parse(b));
    return out;
  }
  // A failed query and an absent row both come back as nullopt.
  std::optional<std::string> marker() {
    auto r = db().query_optional_text("SELECT value FROM kv WHERE key = 'attachment_ref_backfill'");
    return r ? *r : std::nullopt;
  }
  // The row is deleted first, so the insert never meets an existing key; nullopt leaves the marker
  // absent, as on a database where no backfill has run.
  void set_marker(const std::optional<std::string>& value) {
    ASSERT_TRUE(db().execute("DELETE FROM kv WHERE key = 'attachment_ref_backfill'"));
    if (value) {
      ASSERT_TRUE(db().execute("INSERT INTO kv (key, value) VALUES ('attachment_ref_backfill', ?1)",
                               {std::string_view(*value)}));
    }
  }
  // Copies the set out while the world is held, so the caller can compare it afterwards. A hash
  // the service does not know gives an empty set.
  std::set<std::string> refs_of(const std::string& hash) {
    std::set<std::string> out;
    on_world([&](testbed::DsWorld& w) {
      if (auto f = w.attachment_refs.find(hash); f != w.attachment_refs.end()) out = f->second;
    });
    return out;
  }
};
using attachment_refs_testbed = AttachmentRefsTest;

TEST_F(attachment_refs_testbed, EachReferenceIsRegisteredWithTheTokenAndARefusalIsCountedAndLogged) {
  ASSERT_TRUE(send(request("files", kOwn)));
  // An empty list counts no refusals and makes no request.
  EXPECT_EQ(run(messages::register_attachment_refs(handle(), kOwn, {})), 0u);
  EXPECT_TRUE(registers().empty());

  // Each control answers one request and is then used up. The post for h1 gets the 204, the one
  // for h2 gets the 500, and the one for h3 reaches the testbed's real handler. That is why only
  // h3 is looked up in the service's references further down.
  testbed_.on_server_thread([](testbed::Server& s) {
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                            .path = "/v1/attachments/register",
                                            .uses_left = 1,
                                            .status = 204,
                                            .body = ""});
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                            .path = "/v1/attachments/register",
                                            .uses_left = 1,
                                            .status = 500,
                                            .body = "down"});
  });
  const std::vector<AttachmentRef> refs{{"h1", "k1"}, {"h2", "k2"}, {"h3", "k3"}};
  // The return value is the number of refusals, here one of three. The three requests checked next
  // show that the refusal of h2 did not stop h3.
  EXPECT_EQ(run(messages::register_attachment_refs(handle(), kOwn, refs)), 1u);
  const auto sent = registers();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["r2_key"], "k3");
  EXPECT_EQ(sent[2]["message_id"], kOwn);
  EXPECT_TRUE(sent[2]["delete_token"].is_string());
  EXPECT_EQ(log_count("[send_message] failed to register attachment ref for h2 (msg " + std::string(kOwn)), 1u)
      << log_text();
  EXPECT_EQ(refs_of("h3"), std::set<std::string>{kOwn});

  // A forged token is refused by the service; a delete hands the object back and, with no
  // other message referring to it, the object is collected.
  testbed_.on_server_thread([](testbed::Server& s) { s.state().controls.clear(); });
  auto forged = run(core::ds_register_attachment(
      handle(), core::AttachmentRegisterRequest{.content_hash = "h9", .r2_key = "k9", .message_id = kOwn,
                                                .delete_token = std::string(44, 'A')}));
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().display().find("403"), std::string::npos);
  // The message was sent as the plain text "files", so its row names no object. The entry for h3
  // is written in directly, which gives the delete a reference to hand back; h3 is also the one
  // object the service itself recorded for this message.
  ASSERT_TRUE(db().execute("UPDATE message SET content = ?1 WHERE id = ?2",
                           {std::string_view(R"({"_att":[{"hash":"h3","key":"k3"}]})"), std::string_view(kOwn)}));
  ASSERT_TRUE(run(message_changes::delete_message(handle(), kOwn, kMlsUser)));
  std::vector<nlohmann::json> collected;
  on_world([&](testbed::DsWorld& w) { collected = {w.collected_objects.begin(), w.collected_objects.end()}; });
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0]["content_hash"], "h3");
}

TEST_F(attachment_refs_testbed, TheBackfillRegistersOnlyOwnSentUndeletedMessagesAndCountsItsPasses) {
  ASSERT_TRUE(send(request("files", kOwn)));
  const std::string content = R"({"_att":[{"hash":"h1","key":"k1"}]})";
  ASSERT_TRUE(db().execute("UPDATE message SET content = ?1 WHERE id = ?2",
                           {std::string_view(content), std::string_view(kOwn)}));
  // Another sender's, a deleted one and an unsent one are never candidates.
  ASSERT_TRUE(db().execute(
      "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, deleted_at, send_state) "
      "VALUES ('m-other', 'c1', 'u2', x'00', ?1, 't', NULL, NULL), ('m-gone', 'c1', 'u1', x'00', ?1, 't', 't', NULL), "
      "('m-unsent', 'c1', 'u1', x'', ?1, 't', NULL, 'pending')",
      {std::string_view(content)}));

  // One backfill pass: the marker before it, whether the service refuses the registration, the
  // marker after it, and how many requests the pass makes.
  struct Case {
    std::optional<std::string> before;
    bool refuse;
    std::optional<std::string> after;
    std::size_t posts;
  };
  // The marker is a count of passes that met a refusal, or "done". A refused pass adds one, so
  // absent becomes "1" and "+2" is read as 2 and becomes "3". At 3 or above no request is made and
  // the marker stays, as it does for "word" and "-1". A pass without a refusal, here from "2",
  // ends in "done".
  const Case cases[] = {
      {std::nullopt, true, "1", 1}, {"1", true, "2", 1},     {"+2", true, "3", 1},  {"3", false, "3", 0},
      {"7", false, "7", 0},         {"word", false, "word", 0}, {"-1", false, "-1", 0}, {"2", false, "done", 1},
      {"done", false, "done", 0},
  };
  // Requests counted up to the previous case, because registers() keeps growing over the whole
  // test.
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("absent"));
    set_marker(c.before);
    // Queued only for cases that do post. A one-time answer left over from a case without a
    // request would be spent on a later one and refuse it by mistake.
    if (c.refuse) answer_once("/v1/attachments/register", 500, "down");
    run(messages::backfill_attachment_refs(handle(), kMlsUser));
    EXPECT_EQ(marker(), c.after);
    const auto sent = registers();
    EXPECT_EQ(sent.size() - before, c.posts);
    for (std::size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i]["message_id"], kOwn);
    before = sent.size();
  }
  // Three cases are refused, and each logs one such line.
  EXPECT_EQ(log_count("[attachments] backfill declared 1 message(s), 1 refused"), 3u) << log_text();
}

TEST_F(attachment_refs_testbed, TheBackfillReadsPageByPageAndRegistersEveryCandidateOnce) {
  // One more than a page of candidates, each known to the service (posted without a token).
  const int total = messages::kBackfillBatchRows + 1;
  std::vector<std::string> ids;
  // The zero padding makes text order equal to number order for up to 10,000 ids, so the final
  // comparison can also check the order of the requests.
  for (int i = 0; i < total; ++i) ids.push_back(fmt::format("m{:04}", i));
  for (const auto& id : ids) {
    // Each message names its own object hash, built from its id. The view points into a temporary
    // string that lives until the whole call has ended.
    ASSERT_TRUE(db().execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) VALUES (?1, 'c1', 'u1', "
        "x'00', ?2, 't')",
        {std::string_view(id), std::string_view(R"({"_att":[{"hash":"h-)" + id + R"(","key":"k"}]})")}));
  }
  on_world([&](testbed::DsWorld& w) {
    // The sequence numbers continue from whatever the conversation's log already holds, and
    // last_seq moves along with them.
    auto& log = w.envelope_logs[kConversation];
    log.conversation_id = kConversation;
    for (const auto& id : ids)
      log.envelopes.push_back(testbed::DsEnvelope{.id = id, .conversation_id = kConversation, .ciphertext = "00",
                                                  .sent_at = "t", .kind = "message", .seq = ++log.last_seq});
  });
  run(messages::backfill_attachment_refs(handle(), kMlsUser));
  std::vector<std::string> registered;
  for (const auto& body : registers()) registered.push_back(body["message_id"].get<std::string>());
  // Comparing whole lists catches a skipped row, a row read twice at the page boundary, and a
  // wrong order.
  EXPECT_EQ(registered, ids);
  EXPECT_EQ(marker(), "done");
  EXPECT_EQ(log_count(fmt::format("[attachments] backfill declared {} message(s), 0 refused", total)), 1u);
}

TEST_F(attachment_refs_testbed, AnUnlockWhileABackfillRunsStartsNoSecondOne) {
  auto slots = core::outbox_slots_of(state());
  // Raising the flag by hand stands in for a backfill already under way.
  slots->attachment_backfill_running.store(true);
  messages::spawn_attachment_ref_backfill(handle(), kMlsUser);
  // Waits for the background tasks to end, so that an absent marker means no pass ran and not
  // merely that none has finished yet.
  ASSERT_TRUE(state().wait_for_tasks(std::chrono::seconds(5)));
  EXPECT_EQ(marker(), std::nullopt);  // nothing ran
  slots->attachment_backfill_running.store(false);
  messages::spawn_attachment_ref_backfill(handle(), kMlsUser);
  ASSERT_TRUE(state().wait_for_tasks(std::chrono::seconds(5)));
  // No message here carries references, yet the pass still ends in "done". The run also has to
  // lower the flag itself, or later unlocks could start no backfill.
  EXPECT_EQ(marker(), "done");
  EXPECT_FALSE(slots->attachment_backfill_running.load());
}

}  // namespace
}  // namespace venlox::engine::testing
