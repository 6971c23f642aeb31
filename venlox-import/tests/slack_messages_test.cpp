// One channel's day files into messages: times, repeats, order, system events, bot authors,
// reactions and emoji counts, code fences, files and threads.
#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.hpp"
#include "slack_export_writer.hpp"
#include "venlox/import/export_conversions.hpp"
#include "venlox/import/slack_export.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using fixtures::sjson;

// Turns Slack's time texts into milliseconds, then reads one channel's day files through a fixture
// and checks the messages that come out. The fixture writes the given files to a scratch folder,
// lists them and hands the reader its own maps of people, emoji and names and its list of
// warnings. The reader adds to people, emoji counts and warnings besides returning messages, so a
// test fills the maps before the read and checks them after it. GoogleTest builds a new fixture
// for each test, so nothing gathered reaches the next one.
TEST(SlackMessages, TimesInMilliseconds) {
  struct Case {
    const char* ts;
    std::optional<std::int64_t> millis;
  };
  // The fraction counts by its first three characters, padded with zeros: "12.345678" gives 12345
  // and "12.5" gives 12500. An unreadable fraction adds 0, but an unreadable or negative whole
  // part gives no time at all. The last two rows lie on either side of the largest signed 64-bit
  // value: 9223372036854775 * 1000 still fits, so the addition of the fraction needs its own
  // overflow check.
  const Case cases[] = {{"12.000200", 12000},
                        {"12.345678", 12345},
                        {"12", 12000},
                        {"12.5", 12500},
                        {"12.abc", 12000},
                        {"+12.+5", 12050},  // the fraction is padded before its three characters are read
                        {"abc.123", std::nullopt},
                        {".5", std::nullopt},
                        {"+", std::nullopt},
                        {"-1.0", std::nullopt},
                        {"18446744073709551615.0", std::nullopt},
                        {"18446744073709551616.0", std::nullopt},
                        {"9223372036854775.807", 9223372036854775807},
                        {"9223372036854775.808", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(slack_ts_millis(c.ts), c.millis) << c.ts;
}

class SlackChannelRead : public ::testing::Test {
 protected:
  // The channel id stays "C1" whatever name is passed; the day files are found by the folder named
  // after the channel.
  std::vector<ExportMessage> read(const fixtures::SlackFiles& files, const std::string& channel = "general") {
    root_ = testing::scratch_dir("import", "slack-messages");
    fixtures::write_slack_folder(root_, files);
    const SlackExportSource source = SlackFolderSource{root_};
    SlackChannel c;
    c.id = "C1";
    c.name = channel;
    // The entries are listed after the files are written, otherwise the reader would be given a
    // list without them.
    return read_slack_channel_messages(source, list_export_entries(source), c, people_, emoji_, names_, warnings_);
  }
  fs::path root_;
  std::map<std::string, ExportPerson> people_;
  std::map<std::string, ExportEmoji> emoji_;
  SlackNameMaps names_;
  std::vector<std::string> warnings_;
};

// A message's id is its Slack time text, so the ids show both which records were kept and in what
// order.
std::vector<std::string> ids_of(const std::vector<ExportMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id);
  return out;
}

TEST_F(SlackChannelRead, DropsRepeatsAndOrdersByTime) {
  // "10.0" must come last, which a plain text sort would not give. "7.0002" and "7.0001" both fall
  // on 7000 ms and stand in the wrong order here, so milliseconds alone cannot order them. The
  // second "5.0" lies in a later file and has another author, yet still counts as a repeat.
  const auto messages = read({{"general/2021-01-01.json", sjson::array({fixtures::slack_message("10.0", "U1", "ten"),
                                                                        fixtures::slack_message("5.0", "U1", "five"),
                                                                        fixtures::slack_message("7.0002", "U1", "seven b"),
                                                                        fixtures::slack_message("7.0001", "U1", "seven a"),
                                                                        fixtures::slack_message("bad", "U1", "dropped")}).dump()},
                              {"general/2021-01-02.json", sjson::array({fixtures::slack_message("5.0", "U2", "repeat"),
                                                                        fixtures::slack_message("6.0", "U2", "six")}).dump()},
                              {"general/2021-01-03.json", "[{\"ts\":\"8.0\"}] trailing"},
                              {"general/notes.txt", "[]"},
                              {"general/sub/2021-01-04.json", "[{\"ts\":\"9.0\"}]"}});
  // Missing here are "8.0", whose whole file is refused for the text after its list, and "9.0",
  // which lies one folder too deep.
  EXPECT_EQ(ids_of(messages), (std::vector<std::string>{"5.0", "6.0", "7.0001", "7.0002", "10.0"}));
  // The first record with a given time wins, so the text is "five" and not "repeat".
  EXPECT_EQ(messages[0].content, "five");
  EXPECT_EQ(messages[0].timestamp_ms, 5000);
  // The unreadable time "bad" and the skipped "notes.txt" leave no warning; the broken day file is
  // the one thing reported.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(warnings_[0].starts_with("general/2021-01-03.json: not a Slack export file (")) << warnings_[0];
}

TEST_F(SlackChannelRead, TheSameTimeInTwoChannelsGivesAMessageInEach) {
  // Repeats are judged within a channel, so equal times in different folders must both survive.
  const fixtures::SlackFiles files = {{"general/2021-01-01.json", sjson::array({fixtures::slack_message("5.0", "U1", "g")}).dump()},
                                      {"random/2021-01-01.json", sjson::array({fixtures::slack_message("5.0", "U1", "r")}).dump()}};
  const auto general = read(files, "general");
  const auto random = read(files, "random");
  ASSERT_EQ(general.size(), 1u);
  ASSERT_EQ(random.size(), 1u);
  EXPECT_EQ(general[0].content, "g");
  EXPECT_EQ(random[0].content, "r");
}

TEST_F(SlackChannelRead, ConvertsEachRecord) {
  // Both emoji start with no uses, so the counts checked below come from this read alone. "smile"
  // is left out on purpose of the checks: it stands for a name the export does not define.
  emoji_["party"] = ExportEmoji{"party", "party", std::nullopt, std::nullopt, 0, false};
  emoji_["+1"] = ExportEmoji{"+1", "+1", std::nullopt, std::nullopt, 0, false};
  people_["U1"] = ExportPerson{"U1", "alice"};
  names_.user_names = {{"U1", "alice"}};
  const std::string fence = "```";
  // The records are pushed in order of time, 1.0 to 6.0 with 3.5 between, so messages[i] below
  // belongs to the i-th record.
  sjson records = sjson::array();
  records.push_back(fixtures::slack_message("1.0", "U1", "joined", {{"subtype", "channel_join"}}));
  // Without a user the author is the bot id, and a person is added under the username. The next
  // record has the same bot id but the name "other", which must not replace "deploy".
  records.push_back({{"ts", "2.0"}, {"subtype", "bot_message"}, {"bot_id", "B1"}, {"username", "deploy"}, {"text", "*done*"}});
  records.push_back({{"ts", "3.0"}, {"subtype", "bot_message"}, {"bot_id", "B1"}, {"username", "other"}, {"text", "again"}});
  // The bot profile's name, trimmed, goes before the username.
  records.push_back({{"ts", "3.5"}, {"bot_id", "B2"}, {"bot_profile", {{"name", "  Builder  "}}}, {"username", "ignored"}});
  // A thread_ts equal to the message's own ts marks the start of a thread, so no root is set. The
  // empty edit time must still read as edited, with "" and not as absent.
  records.push_back(fixtures::slack_message("4.0", "U1", "*a*\n" + fence + "\n*b* &lt;\n" + fence + "\n*c*",
                                            {{"thread_ts", "4.0"}, {"pinned_to", {"C1"}}, {"edited", {{"ts", ""}}}}));
  // "+1::skin-tone-3" loses its skin tone and joins "+1", giving 2 + 1 = 3.
  records.push_back(fixtures::slack_message("5.0", "U1", ":party: :party::party: see :party",
                                            {{"thread_ts", "4.0"},
                                             {"reactions", sjson::array({{{"name", "+1::skin-tone-3"}, {"count", 2}},
                                                                         {{"name", "+1"}, {"count", 1}},
                                                                         {{"name", "party"}, {"count", 4}},
                                                                         {{"name", "smile"}, {"count", 1}}})}}));
  // A blank name falls back to the title and then to the id, as F3 shows. A tombstone keeps its
  // entry but loses its address, a file without an id is dropped, and a download address goes
  // before the plain one.
  records.push_back(fixtures::slack_message(
      "6.0", "U1", "",
      {{"files", sjson::array({{{"id", "F1"}, {"name", "  "}, {"title", "Report"}, {"mode", "tombstone"}, {"url_private", "https://f/1"}},
                               {{"id", ""}, {"name", "skipped"}},
                               {{"id", "F2"}, {"name", "a.png"}, {"size", 12}, {"url_private", "https://f/2"}},
                               {{"id", "F3"}, {"url_private", "https://f/3"}, {"url_private_download", "https://f/3?dl"}}})}}));
  const auto messages = read({{"general/2021-01-01.json", records.dump()}});
  // Fatal on a mismatch, because the checks below index the list directly.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_TRUE(warnings_.empty());

  EXPECT_EQ(messages[0].content, "");
  EXPECT_EQ(messages[0].system_kind, "channel_join");
  EXPECT_EQ(messages[1].content, "**done**");
  EXPECT_EQ(messages[1].system_kind, std::nullopt);
  EXPECT_EQ(messages[1].author_id, "B1");
  EXPECT_EQ(messages[2].author_id, "B1");
  EXPECT_EQ(people_.at("B1").name, "deploy");
  EXPECT_TRUE(people_.at("B1").is_bot);
  EXPECT_EQ(people_.at("B2").name, "Builder");
  // U1 was entered by the test; B1 and B2 were added by their messages.
  EXPECT_EQ(people_.size(), 3u);

  // Inside the fence "*b*" keeps its single stars, but "&lt;" is still decoded.
  EXPECT_EQ(messages[4].content, "**a**\n" + fence + "\n*b* <\n" + fence + "\n**c**");
  EXPECT_EQ(messages[4].thread_root, std::nullopt);
  EXPECT_TRUE(messages[4].pinned);
  EXPECT_EQ(messages[4].edited_at, "");
  EXPECT_EQ(messages[5].thread_root, "4.0");
  EXPECT_FALSE(messages[5].pinned);
  EXPECT_EQ(messages[5].edited_at, std::nullopt);

  const std::vector<ExportReaction> reactions = {{"+1", "+1", 3}, {"party", "party", 4}, {"smile", std::nullopt, 1}};
  EXPECT_EQ(messages[5].reactions, reactions);
  EXPECT_EQ(emoji_.at("party").use_count, 5u);  // named in the text (once) and reacted with 4
  EXPECT_EQ(emoji_.at("+1").use_count, 3u);

  const auto& files = messages[6].attachments;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (ExportAttachment{"F1", "Report", RemoteMedia{""}, 0}));
  EXPECT_EQ(files[1], (ExportAttachment{"F2", "a.png", RemoteMedia{"https://f/2"}, 12}));
  EXPECT_EQ(files[2], (ExportAttachment{"F3", "F3", RemoteMedia{"https://f/3?dl"}, 0}));
}

}  // namespace
}  // namespace venlox::import
