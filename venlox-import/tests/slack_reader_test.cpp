// A whole Slack export read, as a folder and as the same files in a ZIP under "export/": people,
// channel order and topics, the workspace id and name, snapshot emoji and user groups, direct
// conversations, and the warnings for files that cannot be used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "scratch_dir.hpp"
#include "slack_export_writer.hpp"
#include "venlox/import/slack_export.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using fixtures::sjson;

// Builds one small workspace in memory, writes it as a folder and as a ZIP, imports both and holds
// the two results to the same expectations. Those expectations name the values set here, so a
// change to the records must be made in both places. The other tests cover the choice of workspace
// id and name, files that cannot be read, and the fixture archives themselves, which are checked
// with the unzip and jq commands through the shell.
fixtures::SlackFiles workspace_files() {
  sjson users = sjson::array();
  // T1 and T2 have two users each, and two more records carry an empty team id, which must not be
  // chosen as the workspace id.
  users.push_back(fixtures::slack_user("U1", "alice", {{"team_id", "T2"}, {"is_admin", true}}));
  users.push_back(fixtures::slack_user("U2", "bob", {{"team_id", "T1"}, {"profile", {{"display_name", "  Bobby "}, {"email", " bob@example.com "}}}}));
  users.push_back(fixtures::slack_user("U3", "carol", {{"team_id", "T2"}, {"is_primary_owner", true}}));
  // Also a primary owner, but deleted, and the owner must still be U3. An e-mail without an "@" is
  // dropped.
  users.push_back(fixtures::slack_user("U4", "dan", {{"team_id", "T1"}, {"is_primary_owner", true}, {"deleted", true}, {"profile", {{"email", "no-at-sign"}}}}));
  // is_bot is false here, yet the person must come out as a bot, so the id has to decide.
  users.push_back(fixtures::slack_user("USLACKBOT", "slackbot", {{"team_id", ""}, {"is_bot", false}}));
  // A user without an id is left out of the people.
  users.push_back(fixtures::slack_user("", "nobody", {{"team_id", ""}}));
  sjson channels = sjson::array();
  // Purpose and topic are trimmed and joined by a line break, but equal texts are kept once: " fun
  // " and "fun" give "fun", while C1 below gives "all\nnews".
  channels.push_back(fixtures::slack_channel("C3", "random", {{"purpose", {{"value", " fun "}}}, {"topic", {{"value", "fun"}}}}));
  channels.push_back(fixtures::slack_channel("C1", "general", {{"is_general", true}, {"members", {"U1", "U2"}},
                                                               {"purpose", {{"value", "all"}}}, {"topic", {{"value", "news"}}}}));
  channels.push_back(fixtures::slack_channel("C2", "Zeta", {{"is_archived", true}}));
  channels.push_back(fixtures::slack_channel("C9", ""));
  // The record says it is not private, but a channel from groups.json must come out private all
  // the same.
  sjson groups = sjson::array({fixtures::slack_channel("G1", "secret", {{"is_private", false}})});
  // U9 is no known user, so the title made for D1 shows the bare id. D2 has a name and keeps it.
  sjson dms = sjson::array({{{"id", "D1"}, {"members", {"U1", "U9"}}}, {{"id", "D2"}, {"name", "by-name"}, {"members", sjson::array()}}});
  // B1 appears in no user record, only as the author of a bot message. The title can say "deploy"
  // only if the day files are read before it is made. The name "mpdm-x" is not used.
  sjson mpims = sjson::array({{{"id", "M1"}, {"name", "mpdm-x"}, {"members", {"U1", "B1", "U3"}}}});
  // The blank id and name must count as absent, so the id comes from the users and the name from
  // the folder or archive. An alias is followed one step: "party" gets the picture of "tada", but
  // "loop" points at another alias and gets none. Groups with a deletion time or an empty id are
  // left out.
  sjson snapshot = {{"team", {{"id", ""}, {"name", "   "}}},
                    {"emoji", {{"party", "alias:tada"}, {"tada", "https://emoji.example/tada.GIF"}, {"wave", "https://emoji.example/wave.png"},
                               {"loop", "alias:party"}, {"gone", "alias:missing"}}},
                    {"usergroups", sjson::array({{{"id", "S1"}, {"handle", "oncall"}, {"name", "On call"}, {"description", "  on call  "}, {"users", {"U1", "U3"}}},
                                                 {{"id", "S2"}, {"handle", "old"}, {"date_delete", 1700000000}},
                                                 {{"id", ""}, {"handle", "nameless"}},
                                                 {{"id", "S3"}, {"handle", "quiet"}, {"description", "   "}}})}};
  // The mention must become "@bob", the user's name, and not the display name "Bobby".
  sjson day1 = sjson::array({fixtures::slack_message("1614800000.000100", "U1", "hi <@U2> in <#C3> :wave:"),
                             {{"ts", "1614800001.000200"}, {"subtype", "bot_message"}, {"bot_id", "B1"}, {"username", "deploy"}, {"text", "shipped"}}});
  return {{"users.json", users.dump()},
          {"channels.json", channels.dump()},
          {"groups.json", groups.dump()},
          {"dms.json", dms.dump()},
          {"mpims.json", mpims.dump()},
          {"slack-workspace.json", snapshot.dump()},
          {"general/2021-03-03.json", day1.dump()},
          {"emoji/wave.png", "PNG wave"},
          {"icon.png", "PNG icon"},
          {"secret/2021-03-03.json", sjson::array({fixtures::slack_message("5.0", "U2", "psst")}).dump()}};
}

// A failed ASSERT leaves this helper but not the test that called it, so the caller goes on with
// its own checks.
void expect_workspace(const ParsedExport& read) {
  EXPECT_EQ(read.format, ExportFormat::slack);
  EXPECT_TRUE(read.has_snapshot);
  EXPECT_EQ(read.source_id, "T2");
  // "Acme_Labs Slack export Jan 1 2024 - Feb 1 2024" loses everything from " Slack export" on, and
  // its underscore becomes a space.
  EXPECT_EQ(read.name, "Acme Labs");
  // GoogleTest evaluates the streamed text when the check fails, so warnings[0] is not touched
  // while the list is empty.
  EXPECT_TRUE(read.warnings.empty()) << read.warnings[0];
  EXPECT_EQ(read.owner_id, "U3");
  ASSERT_TRUE(read.icon.has_value());
  EXPECT_TRUE(std::holds_alternative<LocalMedia>(*read.icon));

  // People: names, display names, e-mail, flags; the bot author added by its message.
  ASSERT_EQ(read.people.size(), 6u);
  const ExportPerson& bob = read.people.at("U2");
  EXPECT_EQ(bob.display_name, "Bobby");
  EXPECT_EQ(bob.email, "bob@example.com");
  EXPECT_EQ(read.people.at("U1").display_name, "alice Profile");
  EXPECT_TRUE(read.people.at("U1").is_admin);
  EXPECT_TRUE(read.people.at("U3").is_admin);
  EXPECT_EQ(read.people.at("U4").email, std::nullopt);
  EXPECT_TRUE(read.people.at("U4").is_deleted);
  EXPECT_FALSE(read.people.at("U4").is_active);
  EXPECT_TRUE(read.people.at("USLACKBOT").is_bot);
  EXPECT_EQ(read.people.at("B1").name, "deploy");
  EXPECT_TRUE(read.people.at("B1").is_bot);

  // Channels: general first, then byte order (Z before r); groups are private; the nameless
  // channel is gone; then the direct conversations.
  std::vector<std::string> names;
  for (const auto& c : read.channels) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"general", "Zeta", "random", "secret", "Direct message: alice, U9", "by-name",
                                             "Group DM: alice, deploy, carol"}));
  // Positions count the sorted channels from 0; a direct conversation has none.
  EXPECT_EQ(read.channels[0].position, 0);
  EXPECT_EQ(read.channels[1].position, 1);
  EXPECT_EQ(read.channels[2].position, 2);
  EXPECT_EQ(read.channels[0].topic, "all\nnews");
  EXPECT_EQ(read.channels[2].topic, "fun");
  EXPECT_EQ(read.channels[1].topic, std::nullopt);
  EXPECT_TRUE(read.channels[1].is_archived);
  EXPECT_TRUE(read.channels[3].is_private);
  EXPECT_FALSE(read.channels[0].is_private);
  EXPECT_EQ(read.channels[0].member_ids, (std::vector<std::string>{"U1", "U2"}));
  EXPECT_EQ(read.channels[4].kind, ChannelKind::of(ChannelKind::direct));
  EXPECT_FALSE(read.channels[4].position.has_value());
  EXPECT_TRUE(read.channels[4].is_private);
  ASSERT_EQ(read.channels[0].messages.size(), 2u);
  EXPECT_EQ(read.channels[0].messages[0].content, "hi @bob in #random :wave:");
  EXPECT_EQ(read.channels[3].messages.size(), 1u);

  // Emoji: the local picture wins over the address; aliases take their target's picture.
  const ExportEmoji& tada = read.emoji.at("tada");
  EXPECT_EQ(tada.image, (std::optional<MediaSource>(RemoteMedia{"https://emoji.example/tada.GIF"})));
  // The ending is matched without regard to case: the address ends in ".GIF".
  EXPECT_TRUE(tada.animated);
  const ExportEmoji& party = read.emoji.at("party");
  EXPECT_EQ(party.alias_of, "tada");
  EXPECT_EQ(party.image, tada.image);
  EXPECT_TRUE(party.animated);
  EXPECT_EQ(read.emoji.at("loop").image, std::nullopt);
  EXPECT_EQ(read.emoji.at("gone").image, std::nullopt);
  const ExportEmoji& wave = read.emoji.at("wave");
  ASSERT_TRUE(wave.image.has_value());
  ASSERT_TRUE(std::holds_alternative<LocalMedia>(*wave.image));
  EXPECT_FALSE(wave.animated);
  // The one use is the ":wave:" in the first message of "general".
  EXPECT_EQ(wave.use_count, 1u);

  ASSERT_EQ(read.user_groups.size(), 2u);
  EXPECT_EQ(read.user_groups[0].source_id, "S1");
  EXPECT_EQ(read.user_groups[0].description, "on call");
  EXPECT_EQ(read.user_groups[0].members, (std::vector<std::string>{"U1", "U3"}));
  EXPECT_EQ(read.user_groups[1].description, std::nullopt);
}

TEST(SlackReader, ReadsAFolderAndTheSameFilesZipped) {
  const fs::path root = testing::scratch_dir("import", "slack-reader");
  const auto files = workspace_files();
  fixtures::write_slack_folder(root / "Acme_Labs Slack export Jan 1 2024 - Feb 1 2024", files);
  const auto folder = import_slack_export(root / "Acme_Labs Slack export Jan 1 2024 - Feb 1 2024");
  ASSERT_TRUE(folder.has_value()) << folder.error().text;
  expect_workspace(*folder);
  // A folder's pictures are used where they lie, with no copy made.
  EXPECT_EQ(std::get<LocalMedia>(*folder->icon).path, root / "Acme_Labs Slack export Jan 1 2024 - Feb 1 2024" / "icon.png");

  // The archive's pictures go below TMPDIR, here a folder of the test's own.
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  // Must be set before the archive is imported, since the loop below expects the extracted
  // pictures under this folder.
  const fixtures::ScopedTmpdir scoped(tmp);
  auto zipped = workspace_files();
  // A second channels.json, with no channels in it. Had the reader taken its folder for the
  // export, the checks below would fail.
  zipped.emplace_back("old/channels.json", "[]");
  fixtures::write_slack_zip(root / "Acme_Labs Slack export Jan 1 2024 - Feb 1 2024.zip", zipped, "export/");
  const auto zip = import_slack_export(root / "Acme_Labs Slack export Jan 1 2024 - Feb 1 2024.zip");
  ASSERT_TRUE(zip.has_value()) << zip.error().text;
  expect_workspace(*zip);
  // The pictures of an archive are extracted; the messages and people are the same.
  EXPECT_EQ(zip->people, folder->people);
  // Emoji and icon are not compared this way, because their paths differ between a folder and an
  // archive.
  EXPECT_EQ(zip->channels, folder->channels);
  const fs::path wave = std::get<LocalMedia>(*zip->emoji.at("wave").image).path;
  std::ifstream in(wave, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PNG wave");
  // Everything the read made lies in this user's 0700 folders under TMPDIR/venlox-import.
  std::size_t made = 0;
  for (const auto& item : fs::recursive_directory_iterator(tmp)) {
    ++made;
    EXPECT_TRUE(item.path().native().starts_with((tmp / "venlox-import").native())) << item.path();
    // symlink_status does not follow links, so a link to a folder would not pass for a folder
    // here.
    if (fs::symlink_status(item.path()).type() == fs::file_type::directory) {
      EXPECT_EQ(fs::status(item.path()).permissions() & fs::perms::mask, fs::perms::owner_all) << item.path();
    }
  }
  EXPECT_EQ(made, 4u);  // the two folders, the icon and the one emoji picture
}

TEST(SlackReader, TeamIdsNamesAndBrokenFiles) {
  const fs::path root = testing::scratch_dir("import", "slack-reader-teams");
  const std::string channels = sjson::array({fixtures::slack_channel("C1", "general")}).dump();
  sjson users = sjson::array();
  // The current list size is put into the id to keep the ids apart: UT10, UT21, UT22, UT13. T1 and
  // T2 tie at two users, and T2 must win although T1 comes first in the file.
  for (const char* team : {"T1", "T2", "T2", "T1"}) users.push_back(fixtures::slack_user(std::string("U") + team + std::to_string(users.size()), "u", {{"team_id", team}}));
  fixtures::write_slack_folder(root / "tie", {{"channels.json", channels}, {"users.json", users.dump()}, {"icon.png", "x"}});
  const auto tie = import_slack_export(root / "tie");
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(tie->source_id, "T2");
  // The folder does hold an icon.png, but without slack-workspace.json it is not taken up.
  EXPECT_EQ(tie->icon, std::nullopt);
  EXPECT_TRUE(tie->emoji.empty());
  EXPECT_FALSE(tie->has_snapshot);
  EXPECT_EQ(tie->name, "tie");

  // users.json holds an object where a list is expected, and the second day file has a number as
  // its text. Each costs its own file and a warning, and the import still succeeds.
  fixtures::write_slack_folder(root / "bare", {{"channels.json", channels},
                                               {"users.json", R"({"id":"U1"})"},
                                               {"general/2021-01-01.json", "[" + fixtures::slack_message("1.0", "U1", "x").dump() + "]"},
                                               {"general/2021-01-02.json", R"([{"ts":"2.0","text":5}])"}});
  const auto bare = import_slack_export(root / "bare");
  ASSERT_TRUE(bare.has_value());
  // With no team id to be had, the id falls back to "slack".
  EXPECT_EQ(bare->source_id, "slack");
  ASSERT_EQ(bare->warnings.size(), 2u);
  EXPECT_TRUE(bare->warnings[0].starts_with("users.json: not a Slack export file (invalid type: map")) << bare->warnings[0];
  EXPECT_TRUE(bare->warnings[1].starts_with("general/2021-01-02.json: not a Slack export file (")) << bare->warnings[1];
  // The author U1 of the message that was read is not added as a person, unlike a bot author.
  EXPECT_TRUE(bare->people.empty());
  ASSERT_EQ(bare->channels.size(), 1u);
  EXPECT_EQ(bare->channels[0].messages.size(), 1u);
}

// The ordinary fixture archives are ZIPs as the standard tools read them, holding JSON as jq
// reads it: what the reader is shown is what Slack's own files look like, not a private dialect.
TEST(SlackReader, FixtureArchivesPassTheStandardTools) {
  const fs::path root = testing::scratch_dir("import", "slack-reader-tools");
  fixtures::write_slack_zip(root / "export.zip", workspace_files(), "export/");
  const std::string zip = root.string() + "/export.zip";
  EXPECT_EQ(std::system(("unzip -tqq '" + zip + "' >/dev/null").c_str()), 0);
  // A pipeline returns the status of its last command, here jq, which must parse all the JSON
  // files one after another. The quotes around *.json leave the matching to unzip.
  EXPECT_EQ(std::system(("unzip -p '" + zip + "' '*.json' | jq empty").c_str()), 0);
  // A damaged byte is seen by the same check, so the check can fail.
  std::string bytes;
  {
    std::ifstream in(root / "export.zip", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The signature of a ZIP local file header.
  const std::size_t local = bytes.find("PK\x03\x04");
  // The name's length is stored low byte first. The casts keep a byte of 0x80 or more from turning
  // negative before the two are joined.
  const std::size_t name_length = static_cast<unsigned char>(bytes[local + 26]) | static_cast<unsigned char>(bytes[local + 27]) << 8;
  // The header's fixed part is 30 bytes and the name follows it. With a header at 0 and the 17
  // letters of "export/users.json", the changed byte is 30 + 17 + 2 = 49. XOR with a value other
  // than zero is certain to change it.
  bytes[local + 30 + name_length + 2] ^= 0x55;  // inside the first entry's compressed bytes
  fixtures::write_slack_bytes(root / "damaged.zip", bytes);
  EXPECT_NE(std::system(("unzip -tqq '" + root.string() + "/damaged.zip' >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
}  // namespace venlox::import
