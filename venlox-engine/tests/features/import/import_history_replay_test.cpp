// Replaying a Telegram channel into a group channel against the testbed: batches that go on
// where the last one stopped, nothing posted twice (a deleted cursor, a failed send retried),
// the provenance stored with every message, pins repeated, and the errors that end a call.
#include <gtest/gtest.h>

#include <fstream>

#include "../../support/groups_fixture.hpp"
#include "../../support/import_group_seed.hpp"
#include "../../support/outbox_send_fixture.hpp"
#include "venlox/app_manifest/origin.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/engine/import/history_cursor.hpp"
#include "venlox/engine/import/history_message.hpp"
#include "venlox/engine/import/import_history.hpp"

namespace venlox::engine::import {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::kConversation;
using testing::kMemberUser;
using testing::kMlsUser;

constexpr std::string_view kGroup = "G1";
// Every message's time is built from this second: export id 7 is sent at 1700000007, stored as
// 1700000007000 ms. A higher id therefore means a later time, which makes id order and replay
// order the same.
constexpr std::int64_t kFirstSecond = 1700000000;

// The readable date is the same for every message, while date_unixtime moves on one second per id.
// The expected times and derived ids only come out right if the replay reads date_unixtime. The
// extra fields are written last, so they can replace any default set above.
ordered_json telegram_text(std::int64_t id, std::string text, ordered_json extra = ordered_json::object()) {
  ordered_json m = ordered_json::object();
  m["id"] = id;
  m["type"] = "message";
  m["date"] = "2023-11-14T22:13:20";
  m["date_unixtime"] = std::to_string(kFirstSecond + id);
  m["from"] = "Ada Lovelace";
  m["from_id"] = "user100";
  m["text"] = text;
  m["text_entities"] = ordered_json::array({{{"type", "plain"}, {"text", text}}});
  for (const auto& [key, value] : extra.items()) m[key] = value;
  return m;
}

class ImportHistoryReplay : public testing::OutboxSendTest {
 protected:
  // The base fixture runs first because export_dir_ and the seeding build on what it sets up. A
  // fatal assertion in the base only returns from the base's own SetUp, so it has to be checked
  // here before going on.
  void SetUp() override {
    OutboxSendTest::SetUp();
    if (HasFatalFailure()) return;
    export_dir_ = dir_ / "chat";
    seed_group_of(kMlsUser, "admin", "general");
  }

  // The group G1 whose text channel is the joined conversation.
  void seed_group_of(const std::string& importer, const std::string& role, const std::string& channel_name) {
    seed(testing::import_group_seed(kGroup, importer, role, channel_name));
  }

  // The old result.json is truncated, so a second call in the same test replaces the export. The
  // stream is closed on return, which puts the whole file on disk before a replay reads it.
  void write_export(const ordered_json& messages) {
    fs::create_directories(export_dir_);
    std::ofstream out(export_dir_ / "result.json", std::ios::binary | std::ios::trunc);
    // The chat is named "Team", yet the calls below ask for the channel "general" and find it, so
    // the chat's own name is not what a request has to give.
    out << ordered_json({{"name", "Team"}, {"type", "private_supergroup"}, {"id", 1234567890}, {"messages", messages}})
               .dump();
  }
  // Ids run from 1 to count with the texts "message 1", "message 2" and so on, which is what
  // derived() and the content checks rely on.
  void write_texts(int count) {
    ordered_json messages = ordered_json::array();
    for (int i = 1; i <= count; ++i) messages.push_back(telegram_text(i, "message " + std::to_string(i)));
    write_export(messages);
  }

  // Without a limit the replay uses its default batch of 25. The tests for refused calls start
  // from this valid request and change one field, so each error has a single cause.
  ImportHistoryRequest request(std::optional<std::uint32_t> limit = std::nullopt) {
    return ImportHistoryRequest{.source = venlox::import::ImportSource::telegram,
                                .path = export_dir_.string(),
                                .user_id = kMlsUser,
                                .group_id = std::string(kGroup),
                                .channel = "general",
                                .limit = limit,
                                .standard_emoji = {}};
  }
  core::CoreResult<ImportHistoryResult> replay(ImportHistoryRequest r) {
    return run(import_channel_history(handle(), std::move(r)));
  }
  // This rebuilds the id a replayed message should have, from the same five inputs the replay
  // uses. The time is part of the id and is in milliseconds, so export id 7 needs 1700000007000
  // here.
  static std::string id_of(int export_id) {
    return import_message_id("telegram", kGroup, kConversation, std::to_string(export_id),
                             (kFirstSecond + export_id) * 1000);
  }
  std::vector<std::string> derived(int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) out.push_back(id_of(i));
    return out;
  }
  // The key holds the conversation's id rather than the channel's name. The tests use it to find
  // the cursor and report rows in kv.
  std::string replay_key() const { return history_replay_key("telegram", kGroup, kConversation); }
  static std::string text_of(const core::CoreError& error) { return core::core_error_to_string(error); }

  fs::path export_dir_;
};

// Joining all counters into one string lets a single comparison check them together, and a
// mismatch prints the whole result. The handled count is the position in the whole selection, not
// the size of the batch.
std::string summary(const ImportHistoryResult& r) {
  return fmt::format("posted {} already {} handled {}/{} done {} failures {}", r.posted, r.already_posted, r.handled,
                     r.total, r.done, r.failures.size());
}

// With 30 messages and the default batch of 25, the calls handle 25, then 5, then none. The third
// reports "already 0" because messages before the cursor are not visited again; they are not
// looked up and skipped.
TEST_F(ImportHistoryReplay, BatchesGoOnWhereTheLastStoppedAndEachMessageIsPostedOnce) {
  write_texts(30);
  auto first = replay(request());
  ASSERT_TRUE(first) << text_of(first.error());
  EXPECT_EQ(summary(*first), "posted 25 already 0 handled 25/30 done false failures 0");
  EXPECT_EQ(first->channel_id, kConversation);
  EXPECT_EQ(first->channel_name, "general");
  auto second = replay(request());
  ASSERT_TRUE(second) << text_of(second.error());
  EXPECT_EQ(summary(*second), "posted 5 already 0 handled 30/30 done true failures 0");
  auto third = replay(request());
  ASSERT_TRUE(third) << text_of(third.error());
  EXPECT_EQ(summary(*third), "posted 0 already 0 handled 30/30 done true failures 0");
  // The comparison covers order as well as content: 30 ids, each once, oldest first.
  EXPECT_EQ(logged_ids(), derived(30));

  // Every row carries its origin: the export's author, id and time.
  auto stored = db().query_optional_text("SELECT forward_origin FROM message WHERE id = ?1",
                                         {std::string_view(id_of(7))});
  // Two checks are needed: the query itself must succeed, and it must then have found a text. Only
  // after both is the double dereference below valid.
  ASSERT_TRUE(stored && *stored);
  auto origin = app_manifest::decode_message_origin(**stored);
  ASSERT_TRUE(origin) << **stored;
  EXPECT_EQ(origin->author_name, "Ada Lovelace");
  EXPECT_EQ(origin->message_id, "7");
  EXPECT_EQ(origin->sent_at, (kFirstSecond + 7) * 1000);
  EXPECT_EQ(db().query_optional_text("SELECT origin_source_id FROM message WHERE id = ?1", {std::string_view(id_of(7))})
                ->value_or(""),
            "7");
  EXPECT_EQ(db().query_optional_text("SELECT content FROM message WHERE id = ?1", {std::string_view(id_of(7))})
                ->value_or(""),
            "message 7");
}

// This covers the second guard against double posting. Without the cursor the replay starts at
// message 1 again, derives the same six ids and counts them as already posted instead of sending
// them.
TEST_F(ImportHistoryReplay, ASecondRunWithoutItsCursorPostsNothing) {
  write_texts(6);
  auto first = replay(request(200));
  ASSERT_TRUE(first) << text_of(first.error());
  ASSERT_EQ(first->posted, 6u);
  ASSERT_TRUE(db().execute("DELETE FROM kv WHERE key = ?1", {std::string_view(history_cursor_key(replay_key()))}));
  auto again = replay(request(200));
  ASSERT_TRUE(again) << text_of(again.error());
  EXPECT_EQ(summary(*again), "posted 0 already 6 handled 6/6 done true failures 0");
  EXPECT_EQ(logged_ids(), derived(6));
}

// The cursor and the missing-file report have to move together. If the cursor went ahead alone,
// the files missing from the skipped messages would never be reported, since later calls start
// after them.
TEST_F(ImportHistoryReplay, TheCursorDoesNotMoveWhenItsReportCannotBeWritten) {
  write_texts(3);
  // One successful step comes first so that a cursor row exists. Otherwise the comparison at the
  // end would have nothing to hold on to.
  ASSERT_TRUE(replay(request(1)));
  const std::string cursor_key = history_cursor_key(replay_key());
  const auto cursor_before = db().query_optional_text("SELECT value FROM kv WHERE key = ?1", {std::string_view(cursor_key)});
  ASSERT_TRUE(cursor_before && *cursor_before);
  // The report's write is refused whether it adds the row or changes it.
  const std::string missing_key = history_missing_key(replay_key());
  for (const char* event : {"INSERT", "UPDATE"}) {
    // The event is part of the trigger's name because two triggers cannot share one. RAISE(ABORT)
    // undoes only the refused statement and leaves earlier ones in the same transaction standing,
    // so the cursor staying put is the replay's own doing. A TEMP trigger belongs to one
    // connection, so the replay has to write through db()'s.
    ASSERT_TRUE(db().exec(fmt::format("CREATE TEMP TRIGGER refuse_report_{0} BEFORE {0} ON kv WHEN NEW.key = '{1}' "
                                      "BEGIN SELECT RAISE(ABORT, 'report refused'); END",
                                      event, missing_key)));
  }
  auto refused = replay(request(1));
  // A failed write of progress fails the whole call, unlike a failed send, which is returned as an
  // entry in failures.
  EXPECT_FALSE(refused) << "a progress write that failed was not reported";
  const auto cursor_after = db().query_optional_text("SELECT value FROM kv WHERE key = ?1", {std::string_view(cursor_key)});
  ASSERT_TRUE(cursor_after);
  EXPECT_EQ(*cursor_after, *cursor_before) << "the cursor moved without its report";
}

// The first call handles message 1. The second fails on message 2, stays at 1/4 and does not try 3
// or 4, since going on would put later messages ahead of the missing one. The third starts at 2
// again and posts all three.
TEST_F(ImportHistoryReplay, AFailedSendStopsTheBatchAndTheNextCallRetriesIt) {
  write_texts(4);
  ASSERT_TRUE(replay(request(1)));
  // Only one send is answered with 503, so the retry below gets through without resetting
  // anything.
  answer_once("/v1/messages/send", 503, R"({"error":"unavailable for the test"})");
  auto failed = replay(request(3));
  ASSERT_TRUE(failed) << text_of(failed.error());
  EXPECT_EQ(summary(*failed), "posted 0 already 0 handled 1/4 done false failures 1");
  ASSERT_EQ(failed->failures.size(), 1u);
  EXPECT_EQ(failed->failures[0].kind, "message");
  EXPECT_EQ(failed->failures[0].name, "2");
  auto retried = replay(request(3));
  ASSERT_TRUE(retried) << text_of(retried.error());
  EXPECT_EQ(summary(*retried), "posted 3 already 0 handled 4/4 done true failures 0");
  EXPECT_EQ(logged_ids(), derived(4));
}

// A pin that fails is noted but does not stop the batch, unlike a failed send. The two service
// entries are not counted as messages, hence handled 3/3 from five entries. Their message_id names
// the message to pin.
TEST_F(ImportHistoryReplay, PinsAreRepeatedAndAFailedPinLetsTheBatchGoOn) {
  write_export(ordered_json::array({telegram_text(1, "pinned one"), telegram_text(2, "plain"),
                                    telegram_text(3, "pinned two"),
                                    {{"id", 4}, {"type", "service"}, {"date", "2023-11-14T22:13:20"},
                                     {"date_unixtime", std::to_string(kFirstSecond + 4)}, {"actor", "Ada"},
                                     {"actor_id", "user100"}, {"action", "pin_message"}, {"message_id", 1},
                                     {"text", ""}, {"text_entities", ordered_json::array()}},
                                    {{"id", 5}, {"type", "service"}, {"date", "2023-11-14T22:13:20"},
                                     {"date_unixtime", std::to_string(kFirstSecond + 5)}, {"actor", "Ada"},
                                     {"actor_id", "user100"}, {"action", "pin_message"}, {"message_id", 3},
                                     {"text", ""}, {"text_entities", ordered_json::array()}}}));
  // The refusal goes to the first pin request, the one for message 1. The pin of message 3 then
  // succeeds, which gives one failure and pinned 1.
  answer_once("/v1/pins/pin", 403, R"({"error":"no pins for the test"})");
  auto result = replay(request());
  ASSERT_TRUE(result) << text_of(result.error());
  EXPECT_EQ(summary(*result), "posted 3 already 0 handled 3/3 done true failures 1");
  ASSERT_EQ(result->failures.size(), 1u);
  EXPECT_EQ(result->failures[0].kind, "pin");
  EXPECT_EQ(result->failures[0].name, "1");
  EXPECT_EQ(result->pinned, 1u);
}

TEST_F(ImportHistoryReplay, ARewrittenExportIsReadAgainThoughItsFolderLooksUnchanged) {
  write_texts(2);
  auto first = replay(request());
  ASSERT_TRUE(first) << text_of(first.error());
  ASSERT_EQ(first->total, 2u);
  // Rewriting the file in place and then restoring the folder's time leaves nothing to see on the
  // folder itself. A replay that judged by the folder alone would still find two messages and post
  // nothing.
  const auto folder_time = fs::last_write_time(export_dir_);
  write_texts(3);
  fs::last_write_time(export_dir_, folder_time);
  auto second = replay(request());
  ASSERT_TRUE(second) << text_of(second.error());
  // The cursor from the first run still holds, so of the three messages now read only the third is
  // posted.
  EXPECT_EQ(summary(*second), "posted 1 already 0 handled 3/3 done true failures 0");
}

TEST_F(ImportHistoryReplay, CallsThatCannotReplayEndWithTheirError) {
  write_texts(2);
  auto discord = request();
  // The path still leads to a readable Telegram export and the group is valid, so the source alone
  // causes this refusal.
  discord.source = venlox::import::ImportSource::discord;
  auto refused = replay(discord);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Discord history is not imported");

  auto elsewhere = request();
  elsewhere.channel = "nope";
  auto missing = replay(elsewhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "that channel is not in the export");

  auto gone = request();
  gone.path = (dir_ / "no-such-folder").string();
  auto unread = replay(gone);
  ASSERT_FALSE(unread);
  // Only the start is compared, because the reason after the colon is not fixed by this test.
  EXPECT_TRUE(unread.error().display().starts_with("could not read " + gone.path + ": ")) << unread.error().display();

  auto other_group = request();
  other_group.group_id = "G-unknown";
  auto stranger = replay(other_group);
  ASSERT_FALSE(stranger);
  // This text puts the error's code in front of its message, so the check covers both.
  EXPECT_EQ(text_of(stranger.error()), "core_error:not_group_member: you are not a member of this group");

  // Seeding again changes the importer's role, and further down the channel's name, while the
  // export stays the same.
  seed_group_of(kMlsUser, "member", "General");
  auto member = replay(request());
  ASSERT_FALSE(member);
  EXPECT_EQ(text_of(member.error()),
            "core_error:group_admin_only: only group admins can import into a group");

  seed_group_of(kMlsUser, "admin", "renamed");
  auto renamed = replay(request());
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().display(), "import the channels first: #general is not in the group");

  // "General" in the group is the export's "general".
  seed_group_of(kMlsUser, "admin", "General");
  auto matched = replay(request());
  // Posting both messages also shows that none of the refused calls above moved the cursor, and
  // the log of exactly two shows that none of them sent anything.
  ASSERT_TRUE(matched) << text_of(matched.error());
  EXPECT_EQ(matched->posted, 2u);
  EXPECT_TRUE(logged().size() == 2u);
}

}  // namespace
}  // namespace venlox::engine::import
