// The Telegram Desktop reader over exports the tests write: which chats it refuses, the chat
// and message fields by their value rules, people, forum topics and renames, pins, notes,
// the order of messages, bodies with their blocks, attachments and the sticker rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <thread>

#include "scratch_dir.hpp"
#include "telegram_export_writer.hpp"
#include "venlox/import/export_loading.hpp"
#include "venlox/import/telegram_export.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using fixtures::ojson;
using fixtures::telegram_chat;
using fixtures::telegram_message;
using fixtures::telegram_service;
using fixtures::telegram_with;
using fixtures::telegram_without;

// Seconds since the Unix epoch, 2023-11-14T22:13:20 in UTC. Tests add small offsets to it to order
// messages, and the reader's millisecond times are this value times 1000.
constexpr std::int64_t kTelegramAt = 1700000000;

// Gives the tests one scratch folder per suite and a fresh export folder inside it for each chat
// read. The state is static because the suite's set-up and the helpers are static. Tests that
// prepare files of their own use a named folder under the same root, which cannot clash with the
// numbered "export-" ones.
class TelegramExport : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The helpers build paths from this root, so they
  // cannot be used before it is set.
  static void SetUpTestSuite() { root_ = venlox::testing::scratch_dir("import", "telegram-export"); }

  // Writes the chat as its own export folder and reads it the way the import does.
  static std::expected<ParsedExport, IoError> read_chat(const ojson& chat) {
    // The counter goes up with each call, so two reads in one test do not see each other's files.
    const fs::path folder = root_ / ("export-" + std::to_string(next_++));
    fixtures::write_telegram_export(folder, chat);
    // Kept for tests that compare full paths. It names the latest folder only, so it must be
    // picked up before another chat is read.
    last_folder_ = folder;
    return load_export(folder, ImportSource::telegram);
  }
  // A failed read is reported and an empty export returned, since a fatal assertion cannot be used
  // in a function that returns a value. A caller that then asks for channels.at(0) gets an
  // exception, which fails that test without ending the whole program.
  static ParsedExport read_ok(const ojson& chat) {
    auto read = read_chat(chat);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text);
    return read ? std::move(*read) : ParsedExport{};
  }

  static inline fs::path root_;
  static inline fs::path last_folder_;
  static inline int next_ = 0;
};

// Gives the ids in their stored order, so one comparison checks which messages a channel holds and
// how they are sorted.
std::vector<std::string> telegram_ids_of(const ExportChannel& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) out.push_back(m.id);
  return out;
}

TEST(TelegramValues, ReadIntegersAndNumbersByTheirRules) {
  struct IntegerCase {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  // Blanks around the number and one sign are accepted. A value outside the 64-bit range gives
  // nothing rather than wrapping: 18446744073709551616 is 2 to the power 64 and would otherwise
  // come out as 0. The smallest value is taken from numeric_limits because its digits without the
  // minus sign do not fit a signed 64-bit literal.
  const IntegerCase integers[] = {
      {"17", 17}, {" +17\t", 17}, {"-42", -42}, {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}, {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt},
      {"5.0", std::nullopt}, {"5e0", std::nullopt}, {"1_000", std::nullopt}, {"+-1", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : integers) EXPECT_EQ(telegram_integer_text(c.text), c.value) << c.text;
  struct NumberCase {
    std::string_view text;
    std::optional<double> value;
  };
  // Exponents are accepted here, unlike for integers: "1e2" is 100. The whole text must be a
  // number, so "1.5x" gives nothing, and the words "inf" and "nan" are refused although common C
  // parsers take them.
  const NumberCase numbers[] = {
      {"55.75", 55.75}, {" 3 ", 3.0}, {"+2.5", 2.5}, {"-0.5", -0.5}, {"1e2", 100.0}, {"", std::nullopt},
      {"abc", std::nullopt}, {"1.5x", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& c : numbers) EXPECT_EQ(telegram_number_text(c.text), c.value) << c.text;
  struct FormCase {
    double value;
    std::string_view text;
  };
  // The form has no exponent and no needless fraction: 5.0 becomes "5", 1e21 is written out with
  // its 21 zeros, and 37.6 comes back as typed rather than with the digits of its binary value.
  const FormCase forms[] = {{5.0, "5"}, {55.75, "55.75"}, {37.6, "37.6"}, {-0.5, "-0.5"}, {0.0, "0"}, {1e21, "1000000000000000000000"},
                            {0.0001, "0.0001"}};
  for (const auto& c : forms) EXPECT_EQ(telegram_number_form(c.value), c.text) << c.value;
}

TEST_F(TelegramExport, RefusesWhatIsNotAGroupWithTheTextsGiven) {
  // Has no chat type at its top level, like the untyped chat below. The account's own keys are
  // what lead to the more helpful message about exporting the group itself.
  ojson whole_account = ojson::object();
  whole_account["about"] = "Here is the data you requested.";
  whole_account["personal_information"] = {{"user_id", 42}};
  whole_account["chats"] = {{"list", ojson::array()}};
  // A chat that lacks nothing but its type, so it must get the general refusal and not the
  // whole-account one.
  ojson untyped = telegram_chat(ojson::array());
  untyped.erase("type");
  struct Case {
    const char* label;
    ojson chat;
    std::string text;
  };
  // The type is shown with blanks for underscores, and "chat" is added where it does not already
  // end the name: "public_channel" reads as "public channel chat", but "personal_chat" stays
  // "personal chat".
  const Case cases[] = {
      {"personal chat", telegram_chat(ojson::array(), "personal_chat"),
       "this Telegram export is a personal chat; only groups and supergroups can be imported"},
      {"saved messages", telegram_chat(ojson::array(), "saved_messages"),
       "this Telegram export is a saved messages chat; only groups and supergroups can be imported"},
      {"bot chat", telegram_chat(ojson::array(), "bot_chat"),
       "this Telegram export is a bot chat; only groups and supergroups can be imported"},
      {"public channel", telegram_chat(ojson::array(), "public_channel"),
       "this Telegram export is a public channel chat; only groups and supergroups can be imported"},
      {"whole account, no type", whole_account,
       "this is a whole-account Telegram export; export the group itself (open the group, \u22ee, Export chat history, JSON)"},
      {"no type", untyped, "not a Telegram chat export (result.json has no chat type)"},
  };
  for (const auto& c : cases) {
    auto read = read_chat(c.chat);
    ASSERT_FALSE(read.has_value()) << c.label;
    EXPECT_EQ(read.error().kind, IoError::Kind::invalid_data) << c.label;
    EXPECT_EQ(read.error().text, c.text) << c.label;
  }
  // A whole-account marker beside messages is read as the chat it also is.
  auto marked = telegram_chat(ojson::array({telegram_message(1, kTelegramAt, "hi")}), "private_group");
  // The list is empty on purpose: it is the chat type and messages beside the marker that decide,
  // and the one message must still come through.
  marked["left_chats"] = ojson::array();
  EXPECT_EQ(read_ok(marked).channels.at(0).messages.size(), 1u);
}

TEST_F(TelegramExport, ReadsTheChatIdNameAndNotes) {
  struct Case {
    const char* label;
    ojson id;
    ojson name;
    std::string type;
    std::string source_id;
    std::string shown_name;
  };
  // Only the minus sign is taken off an id, so -1001234567890 keeps its leading 100. A blank name
  // or one that is not a string is replaced by one built from the id. For 9.0 there is no id, so
  // that name ends in a blank after "group".
  const Case cases[] = {
      {"id as a string", "-1001234567890", "Team", "private_supergroup", "1001234567890", "Team"},
      {"negative number", -42, "Team", "private_group", "42", "Team"},
      {"blank name", 7, "   ", "private_group", "7", "Telegram group 7"},
      {"name of another kind", 8, 5, "private_group", "8", "Telegram group 8"},
      {"id with a fraction is no id", 9.0, "   ", "private_group", "", "Telegram group "},
  };
  for (const auto& c : cases) {
    auto read = read_chat(telegram_chat(ojson::array(), c.type, c.id, c.name));
    ASSERT_TRUE(read.has_value()) << c.label;
    EXPECT_EQ(read->source_id, c.source_id) << c.label;
    EXPECT_EQ(read->name, c.shown_name) << c.label;
    EXPECT_EQ(read->format, ExportFormat::telegram);
    EXPECT_FALSE(read->has_snapshot);
  }
  // No id: the loading step says nothing was found.
  EXPECT_EQ(export_load_outcome("x", ImportSource::telegram, read_chat(telegram_chat(ojson::array(), "private_group", "none"))).error(),
            "no Telegram group export found there (result.json)");
  // A public supergroup without "messages": the general channel alone and the public note.
  auto chat = telegram_chat(ojson::array(), "public_supergroup");
  // A chat with no "messages" key at all is still a valid export, not an unreadable one.
  chat.erase("messages");
  const auto e = read_ok(chat);
  ASSERT_EQ(e.channels.size(), 1u);
  EXPECT_EQ(e.channels[0].id, "general");
  EXPECT_EQ(e.channels[0].name, "general");
  EXPECT_EQ(e.channels[0].position, 0);
  EXPECT_TRUE(e.people.empty());
  // The list is compared whole, so the public group note is the one warning, and the missing
  // messages do not add another.
  EXPECT_EQ(e.warnings, std::vector<std::string>{
                            "Telegram exports only your own messages from a public group; other members' messages are not "
                            "in this export."});
}

TEST_F(TelegramExport, ReadsIdsAndTimesByTheIntegerRuleAndCountsTheRest) {
  // Where a message is made with id 0, the real id is put over it by the added fields. Seven
  // entries cannot be read: the ids 17.0 and "5e0", the messages 21, 22 and 23, the plain string
  // and the array. The time of message 22 fits 64 bits as seconds but would overflow when
  // multiplied by 1000.
  const ojson messages = ojson::array({
      telegram_with(telegram_message(0, kTelegramAt, "string id"), {{"id", " 17 "}}),
      telegram_with(telegram_message(0, kTelegramAt, "float id"), {{"id", 17.0}}),
      telegram_with(telegram_message(0, kTelegramAt, "exponent id"), {{"id", "5e0"}}),
      telegram_with(telegram_message(20, kTelegramAt, "numeric time"), {{"date_unixtime", kTelegramAt + 1}, {"edited_unixtime", 0}}),
      telegram_with(telegram_message(21, kTelegramAt, "negative time"), {{"date_unixtime", -5}}),
      telegram_with(telegram_message(22, kTelegramAt, "time past the millisecond range"), {{"date_unixtime", "9223372036854775807"}}),
      telegram_without(telegram_message(23, kTelegramAt, "no time"), "date_unixtime"),
      telegram_with(telegram_message(24, kTelegramAt + 2, "edited"), {{"edited_unixtime", "1700000100"}, {"reply_to_message_id", "17"}}),
      "not a message",
      ojson::array({1, 2}),
  });
  const auto e = read_ok(telegram_chat(messages));
  const auto& general = e.channels.at(0);
  // The id " 17 " has lost its blanks, which also lets the reply of message 24 to "17" name this
  // message.
  ASSERT_EQ(telegram_ids_of(general), (std::vector<std::string>{"17", "20", "24"}));
  EXPECT_EQ(general.messages[0].timestamp_ms, 1700000000000);
  EXPECT_EQ(general.messages[0].content, "string id");
  EXPECT_EQ(general.messages[0].sent_at, "2023-11-14T22:13:20");
  EXPECT_EQ(general.messages[1].timestamp_ms, 1700000001000);
  // An edit time of 0 means that the message was not edited, so it must not turn into an edit in
  // 1970.
  EXPECT_EQ(general.messages[1].edited_at, std::nullopt);
  // The edit time stays in seconds and as text, unlike the message's own time, which is a number
  // in milliseconds.
  EXPECT_EQ(general.messages[2].edited_at, "1700000100");
  EXPECT_EQ(general.messages[2].reply_to, "17");
  EXPECT_EQ(general.messages[2].system_kind, std::nullopt);
  // Unreadable entries do not fail the import. They are counted into one note, whatever the reason
  // each was left out.
  EXPECT_EQ(e.warnings, std::vector<std::string>{"7 message(s) could not be read and are left out."});
}

TEST_F(TelegramExport, KeepsTheLastOfARepeatedKeyAndSkipsKeysItDoesNotRead) {
  const fs::path folder = root_ / "repeated";
  // Written as raw text because a JSON object value holds a key once and could not produce the
  // repeats. The unread keys "thumbnail" and "width" carry nested arrays and objects and stand
  // before keys that count, so a skip that stopped too early or too late would lose the text or
  // the author's name.
  fixtures::write_export_bytes(
      folder / "result.json",
      R"({"type":"private_group","id":1,"id":2,"name":"A","messages":[)"
      R"({"id":5,"date_unixtime":"1700000000","text":"first","thumbnail":{"a":[[{"b":null}]],"c":"x"},"text":"last_one",)"
      R"("from_id":"user3","width":[1,{"w":2}],"from":"Ann"}]})");
  auto read = load_export(folder, ImportSource::telegram);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->source_id, "2");
  ASSERT_EQ(read->channels.at(0).messages.size(), 1u);
  const auto& m = read->channels[0].messages[0];
  // The later text has won, and its underscore has been escaped so that it is not taken for
  // formatting.
  EXPECT_EQ(m.content, "last\\_one");
  EXPECT_EQ(m.author_id, "3");
  EXPECT_EQ(read->people.at("3").name, "Ann");
}

TEST_F(TelegramExport, FoldsAuthorIdsIntoOnePersonKeepingTheLatestName) {
  // The digits of an author id make the person's id, so "user42", "channel42" and the number 42
  // are one person. A missing or blank name does not replace one already known, which is why "Ann"
  // survives messages 2 and 3.
  const ojson messages = ojson::array({
      telegram_message(1, kTelegramAt, "a", "Ann", "user42"),
      telegram_message(2, kTelegramAt, "b", nullptr, "channel42"),
      telegram_message(3, kTelegramAt, "c", "  ", 42),
      telegram_message(4, kTelegramAt, "d", nullptr, "user7"),
      telegram_message(5, kTelegramAt, "e", "Bo", "no digits"),
      telegram_service(6, kTelegramAt, "invite_members", " Cy ", "user9"),
  });
  const auto e = read_ok(telegram_chat(messages));
  const auto& m = e.channels.at(0).messages;
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].author_id, "42");
  EXPECT_EQ(m[1].author_id, "42");
  EXPECT_EQ(m[2].author_id, "42");
  // An author id without digits gives an empty id. The message is kept, but "Bo" is not added to
  // the people, so the count below is three: 42, 7 and 9.
  EXPECT_EQ(m[4].author_id, "");
  EXPECT_EQ(m[5].author_id, "9");
  // A service message keeps its action as its system kind and takes its author from its own
  // fields, with the blanks around "Cy" removed.
  EXPECT_EQ(m[5].system_kind, "invite_members");
  EXPECT_EQ(m[5].content, "");
  ASSERT_EQ(e.people.size(), 3u);
  EXPECT_EQ(e.people.at("42").name, "Ann");
  EXPECT_EQ(e.people.at("42").id, "42");
  // No message gave this author a name, so one is built from the id.
  EXPECT_EQ(e.people.at("7").name, "Telegram user 7");
  EXPECT_EQ(e.people.at("9").name, "Cy");
}

TEST_F(TelegramExport, PlacesMessagesInForumTopicsWithRenames) {
  // The creating message opens a topic under its own id. Message 101 names the topic directly, and
  // 102 has no topic field but follows its reply target 101 into it. Message 2 replies to one that
  // comes later, so that link places it nowhere. Unknown topic 999 falls back to the general
  // channel, while in 201 the unknown topic 5 gives way to the second key, 200.
  const ojson messages = ojson::array({
      telegram_message(1, kTelegramAt, "before any topic"),
      telegram_with(telegram_message(2, kTelegramAt + 1, "replies to a later message"), {{"reply_to_message_id", 104}}),
      telegram_with(telegram_service(100, kTelegramAt + 2, "topic_created"), {{"title", "Help"}}),
      telegram_with(telegram_message(101, kTelegramAt + 3, "in help"), {{"reply_to_top_message_id", 100}}),
      telegram_with(telegram_message(102, kTelegramAt + 4, "reply without topic fields"), {{"reply_to_message_id", 101}}),
      telegram_with(telegram_service(103, kTelegramAt + 5, "topic_edit"), {{"new_title", "Support"}, {"topic_id", "100"}}),
      telegram_with(telegram_message(104, kTelegramAt + 6, "unknown topic id"), {{"topic_id", 999}}),
      telegram_with(telegram_service(105, kTelegramAt + 7, "topic_edit"), {{"new_title", "Lobby"}}),
      telegram_with(telegram_service(106, kTelegramAt + 8, "topic_edit"), {{"new_title", "  "}, {"topic_id", 100}}),
      telegram_with(telegram_service(200, kTelegramAt + 9, "topic_created"), {{"title", "Ideas"}}),
      telegram_with(telegram_message(201, kTelegramAt + 10, "second key matches"), {{"topic_id", 5}, {"message_thread_id", 200}}),
  });
  const auto e = read_ok(telegram_chat(messages));
  ASSERT_EQ(e.channels.size(), 3u);
  // A topic edit without a topic id, message 105, renames the general channel.
  EXPECT_EQ(e.channels[0].name, "Lobby");
  EXPECT_EQ(e.channels[1].id, "100");
  // The blank title in message 106 is ignored. Without that rule it would have wiped out the name
  // "Support" set by 103.
  EXPECT_EQ(e.channels[1].name, "Support");
  // The general channel holds position 0, and the topics follow in the order in which they were
  // created.
  EXPECT_EQ(e.channels[1].position, 1);
  EXPECT_EQ(e.channels[2].id, "200");
  EXPECT_EQ(e.channels[2].name, "Ideas");
  EXPECT_EQ(e.channels[2].position, 2);
  EXPECT_EQ(telegram_ids_of(e.channels[0]), (std::vector<std::string>{"1", "2", "104", "105"}));
  // The creating and renaming messages stay in the topic's history. That includes 106, although
  // its new title was not used.
  EXPECT_EQ(telegram_ids_of(e.channels[1]), (std::vector<std::string>{"100", "101", "102", "103", "106"}));
  EXPECT_EQ(telegram_ids_of(e.channels[2]), (std::vector<std::string>{"200", "201"}));
  EXPECT_EQ(e.channels[1].messages[0].system_kind, "topic_created");
  for (const auto& c : e.channels) {
    EXPECT_EQ(c.kind, ChannelKind::of(ChannelKind::text));
    EXPECT_FALSE(c.category.has_value());
  }
}

TEST_F(TelegramExport, MarksPinsAndOrdersEqualTimesById) {
  // Three messages share one time and are listed out of order, and message 8 has the lowest id but
  // a later time. Two pin notes name message 10, once as a number and once as text, and the last
  // names a message that does not exist.
  const ojson messages = ojson::array({
      telegram_message(10, kTelegramAt, "ten"),
      telegram_message(9, kTelegramAt, "nine"),
      telegram_message(11, kTelegramAt, "eleven"),
      telegram_message(8, kTelegramAt + 1, "later"),
      telegram_with(telegram_service(12, kTelegramAt + 2, "pin_message"), {{"message_id", 10}}),
      telegram_with(telegram_service(13, kTelegramAt + 3, "pin_message"), {{"message_id", "10"}}),
      telegram_with(telegram_service(14, kTelegramAt + 4, "pin_message"), {{"message_id", 555}}),
  });
  const auto e = read_ok(telegram_chat(messages));
  const auto& general = e.channels.at(0);
  // Time comes first, so 8 follows 11. Equal times are ordered by the id's number: compared as
  // text, "10" and "11" would come before "9".
  EXPECT_EQ(telegram_ids_of(general), (std::vector<std::string>{"9", "10", "11", "8", "12", "13", "14"}));
  // The pin goes to the message named and not to the service message that reports it. Pinning
  // message 10 twice is the same as pinning it once.
  for (const auto& m : general.messages) EXPECT_EQ(m.pinned, m.id == "10") << m.id;
  EXPECT_EQ(e.warnings, std::vector<std::string>{"1 pin(s) name a message that is not in the export."});
}

TEST_F(TelegramExport, NotesPlaceholdersAndPathsOutsideTheExport) {
  // A value in round brackets is a placeholder for a file that was not exported, even with blanks
  // around it. "../x", "/etc/passwd" and "a/.." count as outside the folder, the last although it
  // leads back to the folder itself. "./a/./b.txt" stays inside once its dots are dropped.
  const ojson messages = ojson::array({
      telegram_with(telegram_message(1, kTelegramAt), {{"file", "(a)"}, {"file_name", "dir\\evil\x07.txt"}}),
      telegram_with(telegram_message(2, kTelegramAt), {{"photo", " (b) "}}),
      telegram_with(telegram_message(3, kTelegramAt), {{"file", "../x"}}),
      telegram_with(telegram_message(4, kTelegramAt), {{"file", "/etc/passwd"}, {"file_size", 9}}),
      telegram_with(telegram_message(5, kTelegramAt), {{"file", "./a/./b.txt"}, {"file_size", -3}}),
      telegram_with(telegram_message(6, kTelegramAt), {{"file", "a/.."}}),
  });
  const auto e = read_ok(telegram_chat(messages));
  // Taken after the read, which is when the folder of this export is known.
  const fs::path base = last_folder_;
  const auto& m = e.channels.at(0).messages;
  ASSERT_EQ(m.size(), 6u);
  struct Case {
    std::size_t message;
    std::string name;
    fs::path path;
    std::uint64_t size;
  };
  // A file that cannot be used still gives an attachment, placed under "(not in export)" and named
  // by its kind and message when no file name is given. Of "dir\evil" with a control character and
  // ".txt", the last part without that character remains. The size 9 is kept although its path was
  // refused, and -3 becomes 0.
  const Case cases[] = {
      {0, "evil.txt", base / "(not in export)" / "evil.txt", 0},
      {1, "photo in message 2", base / "(not in export)" / "photo in message 2", 0},
      {2, "file in message 3", base / "(not in export)" / "file in message 3", 0},
      {3, "file in message 4", base / "(not in export)" / "file in message 4", 9},
      {4, "b.txt", base / "a" / "b.txt", 0},
      {5, "file in message 6", base / "(not in export)" / "file in message 6", 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(m[c.message].attachments.size(), 1u) << c.message;
    const auto& a = m[c.message].attachments[0];
    // The number after the dot counts the attachments within one message, starting at 1.
    EXPECT_EQ(a.id, m[c.message].id + ".1");
    EXPECT_EQ(a.file_name, c.name) << c.message;
    EXPECT_EQ(a.source, MediaSource(LocalMedia{c.path})) << c.message;
    EXPECT_EQ(a.size_bytes, c.size) << c.message;
  }
  // Messages 1 and 2 make up the first count and 3, 4 and 6 the second. The first note quotes the
  // placeholder "(a)" as an example, though the other one found was "(b)".
  EXPECT_EQ(e.warnings,
            (std::vector<std::string>{
                "2 file(s) are not in the export (Telegram wrote \"(a)\" in their place): over the export's size limit or of "
                "an excluded type.",
                "3 file path(s) point outside the export folder and are ignored."}));
}

TEST_F(TelegramExport, BuildsBodiesFromTheirPartsInOrder) {
  // The second answer has no voter count, so its line is shown without brackets instead of with a
  // made-up zero.
  const ojson poll = {{"question", "Lunch?"},
                      {"total_voters", 3},
                      {"answers", ojson::array({{{"text", "Yes"}, {"voters", 3}}, {{"text", "No_way"}}})}};
  struct Case {
    const char* label;
    ojson extra;
    std::string content;
  };
  // The keys are listed out of order on purpose, since the body has an order of its own: forward,
  // text, poll, location, contact, game, and the bot line at the end. Coordinates need both
  // values, so a latitude alone is left out, while a longitude given as text is accepted. An empty
  // location or contact still leaves its label, but a blank text or forward leaves no line.
  const Case cases[] = {
      {"forward, text, poll, via",
       {{"forwarded_from", "Bo_b"}, {"poll", poll}, {"via_bot", "quiz_bot"}, {"text", "hi"},
        {"text_entities", ojson::array({{{"type", "plain"}, {"text", "hi"}}})}},
       "Forwarded from Bo\\_b\nhi\nPoll: Lunch?\n- Yes (3)\n- No\\_way\n3 voters\nvia quiz_bot"},
      {"location with place", {{"location_information", {{"latitude", 55.75}, {"longitude", "37.6"}}}, {"place_name", "Cafe"}},
       "Location: Cafe (55.75, 37.6)"},
      {"location with place and address",
       {{"location_information", {{"latitude", 5.0}}}, {"place_name", "A*"}, {"address", "Main St"}},
       "Location: A\\*, Main St"},
      {"empty location", {{"location_information", ojson::object()}}, "Location"},
      {"contact", {{"contact_information", {{"first_name", "Ann"}, {"last_name", " "}, {"phone_number", "+1_2"}}}},
       "Contact: Ann, +1\\_2"},
      {"empty contact", {{"contact_information", ojson::object()}}, "Contact: "},
      {"poll, location, contact, game in their order",
       {{"game_title", "Go_"}, {"contact_information", {{"first_name", "Cy"}}}, {"location_information", ojson::object()},
        {"poll", {{"question", "Q"}}}},
       "Poll: Q\nLocation\nContact: Cy\nGame: Go\\_"},
      {"blank text and blank forward are left out", {{"forwarded_from", " "}, {"text", "  "}}, ""},
  };
  // The ids go up from 1 and the times are equal, so sorting by id keeps the messages in the order
  // of the cases, and index i means the same in both lists below.
  ojson messages = ojson::array();
  int id = 1;
  for (const auto& c : cases) messages.push_back(telegram_with(telegram_message(id++, kTelegramAt), c.extra));
  const auto e = read_ok(telegram_chat(messages));
  const auto& m = e.channels.at(0).messages;
  ASSERT_EQ(m.size(), std::size(cases));
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].content, cases[i].content) << cases[i].label;
}

TEST_F(TelegramExport, NumbersAttachmentsAndKeepsOnlyPictureStickers) {
  // The files must exist before the export is read, so this test fills a folder itself instead of
  // using the helper that picks a new one.
  const fs::path folder = root_ / "stickers";
  // The sticker files cover the rule from three sides: a picture that exists, an animated file
  // that exists, and in message 5 a picture name with no file behind it.
  fixtures::write_export_bytes(folder / "stickers" / "s.webp", "RIFF....WEBP");
  fixtures::write_export_bytes(folder / "stickers" / "s.tgs", "animated");
  // Exactly 12 bytes long, which is the size expected for attachments whose message gives none.
  fixtures::write_export_bytes(folder / "files" / "notes.txt", "twelve bytes");
  const ojson messages = ojson::array({
      telegram_with(telegram_message(1, kTelegramAt),
                    {{"photo", "photos/p1.jpg"}, {"photo_file_size", 2048}, {"file", "files/notes.txt"},
                     {"contact_vcard", "contacts/c.vcf"}}),
      telegram_with(telegram_message(2, kTelegramAt), {{"photo", " "}, {"file", "files/notes.txt"}, {"file_name", "Notes.txt"}}),
      telegram_with(telegram_message(3, kTelegramAt, "caption"),
                    {{"file", "stickers/s.webp"}, {"media_type", "sticker"}, {"sticker_emoji", "😀"}}),
      telegram_with(telegram_message(4, kTelegramAt), {{"file", "stickers/s.tgs"}, {"media_type", "sticker"}, {"sticker_emoji", "🔥"}}),
      telegram_with(telegram_message(5, kTelegramAt), {{"file", "stickers/missing.webp"}, {"media_type", "sticker"}}),
      telegram_with(telegram_message(6, kTelegramAt), {{"file", "v/clip.mp4"}, {"media_type", "video_file"}, {"file_size", "77"},
                                                {"reactions", ojson::array({{{"count", 0}, {"emoji", "x"}},
                                                                            {{"count", 2}, {"document_id", 55}},
                                                                            {{"count", "3"}, {"emoji", "👍"}},
                                                                            {{"count", 1}},
                                                                            "odd"})}}),
  });
  fixtures::write_telegram_export(folder, telegram_chat(messages));
  auto read = load_export(folder, ImportSource::telegram);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  const auto& m = read->channels.at(0).messages;
  ASSERT_EQ(m.size(), 6u);

  ASSERT_EQ(m[0].attachments.size(), 3u);
  // A size given in the export is used as it stands, even though no p1.jpg was written to the
  // folder.
  EXPECT_EQ(m[0].attachments[0], (ExportAttachment{"1.1", "p1.jpg", LocalMedia{folder / "photos" / "p1.jpg"}, 2048}));
  // No size is given for this file, so the 12 comes from the file on disk.
  EXPECT_EQ(m[0].attachments[1], (ExportAttachment{"1.2", "notes.txt", LocalMedia{folder / "files" / "notes.txt"}, 12}));
  // Neither the message nor the disk gives a size for the contact card, so it is 0 and the
  // attachment is still listed.
  EXPECT_EQ(m[0].attachments[2], (ExportAttachment{"1.3", "c.vcf", LocalMedia{folder / "contacts" / "c.vcf"}, 0}));
  // A blank photo uses up no number.
  ASSERT_EQ(m[1].attachments.size(), 1u);
  EXPECT_EQ(m[1].attachments[0], (ExportAttachment{"2.1", "Notes.txt", LocalMedia{folder / "files" / "notes.txt"}, 12}));

  // The picture sticker becomes an attachment, and its emoji is recorded beside the caption
  // without replacing it.
  ASSERT_EQ(m[2].attachments.size(), 1u);
  EXPECT_EQ(m[2].attachments[0].file_name, "s.webp");
  EXPECT_EQ(m[2].content, "caption");
  EXPECT_EQ(m[2].stickers, std::vector<std::string>{"😀"});
  EXPECT_TRUE(m[3].attachments.empty());
  // Without a picture to show, the emoji stands in as the message text, so the message is not left
  // empty.
  EXPECT_EQ(m[3].content, "🔥");
  EXPECT_EQ(m[3].stickers, std::vector<std::string>{"🔥"});
  EXPECT_TRUE(m[4].attachments.empty());
  EXPECT_EQ(m[4].content, "");
  // The sticker is recorded even without an emoji, as an empty string. This keeps message 5
  // recognisable as a sticker when it has no text and no attachment.
  EXPECT_EQ(m[4].stickers, std::vector<std::string>{""});

  ASSERT_EQ(m[5].attachments.size(), 1u);
  // The size arrived as the text "77", so the integer rule for ids and times holds for sizes too.
  EXPECT_EQ(m[5].attachments[0].size_bytes, 77u);
  // A custom emoji has no character, so its document id 55 serves as both name and id. The count
  // "3" is read from text. The entry with count 0, the one with neither emoji nor document, and
  // the plain string are left out.
  EXPECT_EQ(m[5].reactions, (std::vector<ExportReaction>{{"55", "55", 2}, {"👍", std::nullopt, 3}}));
  // Stickers that give no attachment are the normal case and must not raise a note about missing
  // files.
  EXPECT_TRUE(read->warnings.empty());
}

// A "result.json" past the cap is refused once the reader has gone past it, however it grows:
// here a pipe that carries a valid export of white space longer than the cap.
TEST_F(TelegramExport, AnExportLongerThanTheCapIsRefused) {
  const fs::path folder = root_ / "endless";
  fs::create_directories(folder);
  const fs::path file = folder / "result.json";
  // A pipe has no length to ask for beforehand, so the cap can take effect only by counting what
  // has been read.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // The writer needs a thread of its own because opening a pipe waits for the other end, and a
  // pipe holds far less than this export. If the reader did not open the file, the writer would
  // wait in open and the join below would not return.
  std::thread writer([&] {
    // A write after the reader has gone fails with EPIPE instead of stopping the test program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask belongs to this thread alone, so the rest of the test program keeps its usual
    // handling of the signal.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const auto put = [&](std::string_view bytes) {
      // One write may take just a part of the bytes, so the rest is sent in further turns. The
      // result is false once the reader has closed its end.
      while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    // Blanks between the brackets of an array are valid JSON, so the length is the one reason the
    // reader can have for refusing this export.
    const std::string spaces(1 << 20, ' ');
    bool open = put(R"({"type":"private_group","id":1,"messages":[)");
    // The bound is inclusive so that the blanks alone go past the cap: with 1073741824 bytes,
    // which is 1024 blocks of 1 MiB, the loop can send 1025 blocks. It ends early once the reader
    // has given up.
    for (std::uint64_t sent = 0; open && sent <= kTelegramExportReadLimit; sent += spaces.size()) open = put(spaces);
    // Reached if the reader took everything. The export is then complete and valid, so a reader
    // without a cap would succeed and the check below would fail.
    if (open) put("]}");
    ::close(fd);
  });
  // Passes the file itself rather than its folder, and the error text below begins with that same
  // path.
  const auto read = load_export(file, ImportSource::telegram);
  // Must come before the assertions. A fatal one returns from the test, and destroying a thread
  // that has not been joined ends the program.
  writer.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, file.string() + ": not a Telegram JSON export (larger than 1073741824 bytes)");
}

}  // namespace
}  // namespace venlox::import
