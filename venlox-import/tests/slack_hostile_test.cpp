// Hostile Slack ZIPs: unsafe and repeated names, directories that lie about sizes, bombs past
// the read limits, shared local entries, a huge directory, bad UTF-8 and deep nesting. Each is
// read in a child limited to 512 MiB of address space; each ends in its warning or is passed
// over, and no unsafe name ever becomes an entry of the export.
#include <gtest/gtest.h>

#include <string>

#include "limited_child.hpp"
#include "scratch_dir.hpp"
#include "slack_export_writer.hpp"
#include "venlox/import/slack_export.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using fixtures::RawZipEntry;
using fixtures::sjson;

// The entries the archive gives and the warnings of reading it, one a line, or the error.
std::string read_report(const fs::path& zip) {
  std::string out;
  auto opened = open_slack_archive(zip);
  if (!opened) return "error: " + opened.error().text;
  for (const auto& [name, index] : opened->entries) out += "entry: " + name + "\n";
  const auto read = import_slack_export(zip);
  if (!read) return out + "error: " + read.error().text + "\n";
  for (const auto& warning : read->warnings) out += "warning: " + warning + "\n";
  std::size_t messages = 0;
  for (const auto& channel : read->channels) messages += channel.messages.size();
  out += fmt::format("channels: {}\nmessages: {}\n", read->channels.size(), messages);
  return out;
}

std::vector<std::string> lines_with(const std::string& report, std::string_view head) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < report.size()) {
    const std::size_t end = report.find('\n', at);
    const std::string line = report.substr(at, end - at);
    if (line.starts_with(head)) out.push_back(line.substr(head.size()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

class SlackHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::scratch_dir("import", "slack-hostile");
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    scoped_tmpdir_.emplace(tmp_);
  }
  // The fixture's bytes are let go before the fork: the child starts with nothing of them.
  fixtures::LimitedChildOutcome read_limited(std::vector<RawZipEntry> entries) {
    const fs::path zip = root_ / fmt::format("case-{}.zip", count_++);
    fixtures::write_raw_zip(zip, entries);
    std::vector<RawZipEntry>().swap(entries);
    return fixtures::run_in_limited_child([&] { return read_report(zip); });
  }
  const std::string channels_ = sjson::array({fixtures::slack_channel("C1", "general")}).dump();
  const std::string day_ = sjson::array({fixtures::slack_message("1.0", "U1", "hello")}).dump();
  const std::string later_day_ = sjson::array({fixtures::slack_message("2.0", "U1", "later")}).dump();
  fs::path root_;
  fs::path tmp_;
  std::optional<fixtures::ScopedTmpdir> scoped_tmpdir_;
  int count_ = 0;
};

TEST_F(SlackHostile, UnsafeNamesNeverBecomeEntries) {
  const auto outcome = read_limited({{"../x.json", "[]"},
                                     {"/abs/channels.json", "[]"},
                                     {"C:\\x", "[]"},
                                     {std::string("general/a\0b.json", 16), day_},
                                     {"channels.json", channels_},
                                     {"general\\2021-01-01.json", day_},
                                     {"general/../../up.json", "[]"},
                                     {"general/2021-01-02.json", "[]"},
                                     {"general/2021-01-02.json", later_day_}});
  ASSERT_TRUE(outcome.exited) << outcome.text;
  EXPECT_EQ(lines_with(outcome.text, "entry: "),
            (std::vector<std::string>{"channels.json", "general/2021-01-01.json", "general/2021-01-02.json"}));
  EXPECT_TRUE(lines_with(outcome.text, "warning: ").empty()) << outcome.text;
  // The later of the two same-named day files is read, beside the one named with "\\".
  EXPECT_EQ(lines_with(outcome.text, "messages: "), (std::vector<std::string>{"2"})) << outcome.text;
}

TEST_F(SlackHostile, BombsAndLiesCostNoMoreThanTheLimits) {
  // Zeros deflate about a thousand to one: a users.json past 64 MiB takes some 70 KB here.
  std::string users = "[";
  users.append(67108864, ' ');
  users += "]";
  const sjson snapshot = {{"team", {{"id", "T1"}, {"name", "Acme"}}}, {"emoji", {{"big", "https://x/big.png"}, {"ok", "https://x/ok.png"}}}};
  std::vector<RawZipEntry> entries;
  entries.push_back({"channels.json", channels_});
  entries.push_back({"users.json", std::move(users)});
  entries.push_back({"general/2021-01-01.json", std::string(80u << 20, ' '), 10});
  entries.push_back({"general/2021-01-02.json", day_});
  entries.push_back({"slack-workspace.json", snapshot.dump()});
  entries.push_back({"emoji/big.png", std::string(8388609, 'p')});
  entries.push_back({"emoji/ok.png", "PNG"});
  const auto outcome = read_limited(std::move(entries));
  ASSERT_TRUE(outcome.exited) << outcome.text;
  const auto warnings = lines_with(outcome.text, "warning: ");
  ASSERT_EQ(warnings.size(), 3u) << outcome.text;
  EXPECT_EQ(warnings[0], "users.json: could not read (users.json is larger than 67108864 bytes)");
  EXPECT_EQ(warnings[1], "emoji/big.png: could not read (emoji/big.png is larger than 8388608 bytes)");
  EXPECT_TRUE(warnings[2].starts_with("general/2021-01-01.json: could not read (")) << warnings[2];
  EXPECT_EQ(lines_with(outcome.text, "messages: "), (std::vector<std::string>{"1"}));
}

TEST_F(SlackHostile, SharedLocalEntriesAndAHugeDirectory) {
  std::vector<RawZipEntry> entries = {{"channels.json", channels_}, {"general/2021-01-01.json", day_}};
  entries.push_back({"general/2021-01-02.json", "", std::nullopt, 1});
  for (int i = 0; i < 100000; ++i) entries.push_back({fmt::format("noise/{}.txt", i), "x"});
  const auto outcome = read_limited(std::move(entries));
  ASSERT_TRUE(outcome.exited) << outcome.text.substr(0, 200);
  EXPECT_EQ(lines_with(outcome.text, "entry: ").size(), 100003u);
  EXPECT_TRUE(lines_with(outcome.text, "warning: ").empty());
  // Both directory records read the one local entry; its message counts once in the channel.
  EXPECT_EQ(lines_with(outcome.text, "messages: "), (std::vector<std::string>{"1"}));
}

TEST_F(SlackHostile, BadTextAndDeepNestingAreWarnings) {
  std::string deep = "[";
  deep.append(1000000, '[');
  deep.append(1000000, ']');
  deep += "]";
  const auto outcome = read_limited({{"channels.json", channels_},
                                     {"general/2021-01-01.json", "[{\"ts\":\"1.0\",\"text\":\"a\xC3\x28\"}]"},
                                     {"general/2021-01-02.json", deep},
                                     {"general/2021-01-03.json", day_}});
  ASSERT_TRUE(outcome.exited) << outcome.text;
  const auto warnings = lines_with(outcome.text, "warning: ");
  ASSERT_EQ(warnings.size(), 2u) << outcome.text;
  EXPECT_TRUE(warnings[0].starts_with("general/2021-01-01.json: not a Slack export file (")) << warnings[0];
  EXPECT_NE(warnings[0].find("invalid unicode code point"), std::string::npos) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("general/2021-01-02.json: not a Slack export file (")) << warnings[1];
  EXPECT_NE(warnings[1].find("recursion limit exceeded"), std::string::npos) << warnings[1];
  EXPECT_EQ(lines_with(outcome.text, "messages: "), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace venlox::import
