// Hostile DiscordChatExporter folders: repeated keys, counts outside their range, deep nesting,
// bad UTF-8, a folder and a sparse 5 GiB file where channel files should be, a snapshot of
// another server, and media references aimed outside the export folder. Read in a child
// limited to 512 MiB of address space: each bad file ends in its own warning while the good
// files' channels are read, and no reference ever names a file outside the folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "discord_export_writer.hpp"
#include "limited_child.hpp"
#include "scratch_dir.hpp"
#include "venlox/import/discord_export.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using fixtures::dce_channel;
using fixtures::dce_file;
using fixtures::dce_message;
using fixtures::dce_user;
using fixtures::djson;

// The warnings and channel ids of reading the folder, one a line, or the error.
std::string dce_read_report(const fs::path& dir) {
  const auto read = import_dce_export(dir);
  if (!read) return "error: " + read.error().text + "\n";
  std::string out;
  for (const auto& w : read->warnings) out += "warning: " + w + "\n";
  for (const auto& c : read->channels) out += fmt::format("channel: {} ({} messages)\n", c.id, c.messages.size());
  out += fmt::format("snapshot: {}\n", read->has_snapshot);
  return out;
}

std::vector<std::string> report_lines(const std::string& report) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < report.size()) {
    const std::size_t end = report.find('\n', at);
    out.push_back(report.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// A message file of server 1 whose only message is `message` written as it stands.
std::string raw_message_file(const std::string& channel_id, const std::string& message) {
  return R"({"guild":{"id":"1","name":"G"},"channel":{"id":")" + channel_id + R"(","type":"GuildTextChat"},"messages":[)" +
         message + "]}";
}

TEST(DceHostile, EachBadFileIsItsOwnWarning) {
  const fs::path dir = testing::scratch_dir("import", "dce-hostile");
  const auto write = [&](const std::string& name, const std::string& bytes) { fixtures::write_dce_bytes(dir / name, bytes); };
  write("a-good.json", dce_file("1", "G", dce_channel("10", "GuildTextChat", "good"), {dce_message("5", dce_user("u1", "a"), "hi")}).dump());
  write("b-duplicate.json", raw_message_file("11", R"({"id":"6","isPinned":true,"isPinned":false})"));
  write("c-count-negative.json", raw_message_file("12", R"({"id":"6","reactions":[{"emoji":{"name":"x"},"count":-1}]})"));
  write("d-count-fraction.json", raw_message_file("13", R"({"id":"6","reactions":[{"emoji":{"name":"x"},"count":2.0}]})"));
  write("e-count-too-large.json", raw_message_file("14", R"({"id":"6","reactions":[{"count":18446744073709551616}]})"));
  constexpr std::size_t kDepth = 1000000;
  write("f-deep.json", raw_message_file("15", R"({"id":"6","embeds":[)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "]}"));
  write("g-utf8.json", raw_message_file("16", "{\"id\":\"6\",\"content\":\"ok \xc3\x28 bad\"}"));
  fs::create_directories(dir / "h-folder.json");
  {
    const fs::path sparse = dir / "i-sparse.json";
    fixtures::write_dce_bytes(sparse, "{");
    fs::resize_file(sparse, 5ull << 30);
  }
  write("j-good.json", dce_file("1", "G", dce_channel("19", "GuildVoiceChat", "also good")).dump());
  write("discord-guild.json", djson{{"guild", {{"id", "2"}, {"name", "Another"}}}}.dump());

  const auto outcome = fixtures::run_in_limited_child([&] { return dce_read_report(dir); });
  ASSERT_TRUE(outcome.exited) << outcome.text;
  const auto lines = report_lines(outcome.text);
  const auto file = [&](const std::string& name) { return "warning: " + (dir / name).string() + ": "; };
  const std::string not_dce = "not a DiscordChatExporter JSON export (";
  struct Expected {
    std::string head;
    std::string part;
  };
  const Expected expected[] = {
      {file("b-duplicate.json") + not_dce, "duplicate field `isPinned`"},
      {file("c-count-negative.json") + not_dce, "expected u64"},
      {file("d-count-fraction.json") + not_dce, "expected u64"},
      {file("e-count-too-large.json") + not_dce, "expected u64"},
      {file("f-deep.json") + not_dce, "recursion limit exceeded"},
      {file("g-utf8.json") + not_dce, "line 1 column"},
      {file("h-folder.json") + "could not read (", "Is a directory"},
      {file("i-sparse.json") + "could not read (", (dir / "i-sparse.json").string() + " is larger than 4294967294 bytes)"},
      {"warning: " + (dir / "discord-guild.json").string(), ": describes another server (\"Another\") than the channel files; ignored"},
      {"channel: 10 (1 messages)", ""},
      {"channel: 19 (0 messages)", ""},
      {"snapshot: false", ""},
  };
  ASSERT_EQ(lines.size(), std::size(expected)) << outcome.text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(lines[i].starts_with(expected[i].head)) << expected[i].head;
    EXPECT_NE(lines[i].find(expected[i].part), std::string::npos) << expected[i].part;
  }
}

TEST(DceHostile, ReferencesNeverLeaveTheExportFolder) {
  const fs::path root = testing::scratch_dir("import", "dce-outside");
  const fs::path dir = root / "export";
  // Files a reference could be aimed at: beside the export and under "/".
  fixtures::write_dce_bytes(root / "private.png", "PRIVATE");
  fixtures::write_dce_bytes(root / "outside.png", "PRIVATE");
  const std::string hostile[] = {"../private.png", "/etc/passwd", "%2e%2e/private.png", "..%2Fprivate.png",
                                 "%2Fetc%2Fpasswd", "sub/../../private.png", " ../private.png"};
  djson attachments = djson::array();
  for (const auto& h : hostile) attachments.push_back({{"id", h}, {"url", h}, {"fileName", "x"}});
  djson emoji = djson::array();
  for (std::size_t i = 0; i < std::size(hostile); ++i) emoji.push_back({{"id", fmt::format("e{}", i)}, {"name", "x"}, {"imageUrl", hostile[i]}});
  djson file = dce_file("1", "G", dce_channel("10", "GuildTextChat", "c"),
                        {dce_message("5", dce_user("u1", "a", {{"avatarUrl", "../private.png"}}), "", {{"attachments", attachments}, {"inlineEmojis", emoji}})});
  file["guild"]["iconUrl"] = "%2e%2e/private.png";
  fixtures::write_dce_bytes(dir / "c.json", file.dump());
  // The snapshot's emoji ids name the pictures looked for under emoji/.
  fixtures::write_dce_bytes(dir / "discord-guild.json",
                            djson{{"guild", {{"id", "1"}, {"emojis", {{{"id", "../../outside"}, {"name", "up"}}, {{"id", "/outside"}, {"name", "abs"}}}}}}}.dump());
  fs::create_directories(dir / "emoji");

  const auto read = import_dce_export(dir);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  ASSERT_EQ(read->channels.size(), 1u);
  ASSERT_EQ(read->channels[0].messages.size(), 1u);
  EXPECT_TRUE(read->channels[0].messages[0].attachments.empty());
  EXPECT_EQ(read->icon, std::nullopt);
  EXPECT_EQ(read->people.at("u1").avatar, std::nullopt);
  ASSERT_EQ(read->emoji.size(), std::size(hostile) + 2);
  for (const auto& [id, e] : read->emoji) EXPECT_EQ(e.image, std::nullopt) << id;
}

}  // namespace
}  // namespace venlox::import
