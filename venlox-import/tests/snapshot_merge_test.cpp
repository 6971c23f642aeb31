// The server snapshot folded into an export held in memory: identity, the warning it makes
// moot, channel kinds by type number, categories replaced, threads keeping theirs, topics, the
// icon search, and display names chosen from nick and global name.
#include <gtest/gtest.h>

#include <string>

#include "discord_export_writer.hpp"
#include "export_fixtures.hpp"
#include "scratch_dir.hpp"
#include "venlox/import/discord_export.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;

// Builds a bridge channel whose name follows from its id, so "10" is named "n10". The position is
// not set here, so a test that needs one sets it afterwards, and a channel left alone counts on
// the default, which the merge hands on as 0.
ApiChannel api_channel(std::string id, std::int64_t type, std::optional<std::string> parent = std::nullopt,
                       std::optional<std::string> topic = std::nullopt) {
  ApiChannel c;
  c.id = std::move(id);
  c.type = type;
  c.name = "n" + c.id;
  c.parent_id = std::move(parent);
  c.topic = std::move(topic);
  return c;
}

TEST(SnapshotMerge, ChannelTypesGiveKinds) {
  // Several type numbers share one kind: 10, 11 and 12 are threads, 15 and 16 are forums. A number
  // without a kind of its own, even -1, is not dropped but becomes an unsupported kind that
  // carries the number as text.
  const std::pair<std::int64_t, ChannelKind> cases[] = {
      {0, ChannelKind::of(ChannelKind::text)},          {2, ChannelKind::of(ChannelKind::voice)},
      {5, ChannelKind::of(ChannelKind::announcement)},  {13, ChannelKind::of(ChannelKind::stage)},
      {15, ChannelKind::of(ChannelKind::forum)},        {16, ChannelKind::of(ChannelKind::forum)},
      {10, ChannelKind::of(ChannelKind::thread)},       {11, ChannelKind::of(ChannelKind::thread)},
      {12, ChannelKind::of(ChannelKind::thread)},       {1, ChannelKind::unsupported_type("1")},
      {3, ChannelKind::unsupported_type("3")},          {14, ChannelKind::unsupported_type("14")},
      {-1, ChannelKind::unsupported_type("-1")},
  };
  for (const auto& [type, kind] : cases) {
    SCOPED_TRACE(type);
    ParsedExport out;
    Snapshot snapshot;
    snapshot.guild.id = "1";
    // The type 4 entry stands beside the channel under test, so the size check below also shows
    // that a category does not end up among the channels.
    snapshot.channels = {api_channel("9", 4), api_channel("10", type)};
    merge_guild_snapshot(std::nullopt, snapshot, out);
    ASSERT_EQ(out.channels.size(), 1u);  // the category is no channel
    EXPECT_EQ(out.channels[0].kind, kind);
  }
}

TEST(SnapshotMerge, ReplacesTheStructureAndKeepsWhatTheFilesSaid) {
  ParsedExport out;
  out.source_id = "1";
  out.name = "From files";
  // The first warning is about one file and must outlive the merge. The second says that nothing
  // was found, which a snapshot makes untrue, so the merge has to take out that one and leave the
  // other.
  out.warnings = {"x.json: missing guild or channel id, skipped", "no DiscordChatExporter JSON files found"};
  // The fields are position, id and name. The snapshot below names 40 as a parent but has no
  // category with that id, so this value can survive only on channels whose category the merge
  // leaves alone.
  const ExportCategory old{std::nullopt, "40", "Old"};
  out.categories = {old};
  out.channels = {fixtures::channel_named("10", "listed", ChannelKind::text, old),
                  fixtures::channel_named("11", "unlisted", ChannelKind::text, old),
                  fixtures::channel_named("12", "thread", ChannelKind::thread, old)};
  out.channels[0].topic = "kept";
  out.channels[0].messages = {fixtures::message_by("5", "u1", 1)};
  Snapshot snapshot;
  snapshot.guild.id = "1";
  snapshot.guild.name = "From snapshot";
  // Channel 10 names a parent that the snapshot does not hold. Channel 12 is typed 0 here although
  // the files call it a thread. Channel 13 is unknown to the files, and its topic is just blanks.
  snapshot.channels = {api_channel("10", 2, "40", "new topic"), api_channel("12", 0, "41"), api_channel("13", 11, "10", "   ")};
  snapshot.channels[0].position = -3;
  merge_guild_snapshot(std::nullopt, snapshot, out);

  EXPECT_EQ(out.warnings, (std::vector<std::string>{"x.json: missing guild or channel id, skipped"}));
  EXPECT_EQ(out.name, "From files");
  EXPECT_TRUE(out.categories.empty());
  ASSERT_EQ(out.channels.size(), 4u);
  // The files' name wins over "n10" from the snapshot, while the position below is taken from the
  // snapshot, negative value included.
  EXPECT_EQ(out.channels[0].name, "listed");
  EXPECT_EQ(out.channels[0].kind, ChannelKind::of(ChannelKind::text));  // the files' kind stays
  EXPECT_EQ(out.channels[0].category, std::nullopt);                    // the snapshot has no category 40
  EXPECT_EQ(out.channels[0].position, -3);
  EXPECT_EQ(out.channels[0].topic, "kept");
  EXPECT_EQ(out.channels[0].messages.size(), 1u);
  EXPECT_EQ(out.channels[1].category, old);  // not in the snapshot
  // The files' kind decides this, not the snapshot's: type 0 with parent 41 would otherwise have
  // cost the channel its category, as happened to channel 10.
  EXPECT_EQ(out.channels[2].category, old);  // a thread keeps its own
  // A channel the files do not know is appended after theirs, so the indexes of the existing
  // channels stay as they were.
  EXPECT_EQ(out.channels[3].id, "13");
  EXPECT_EQ(out.channels[3].parent_id, std::nullopt);
  // A topic of three blanks counts as no topic rather than being stored as it is.
  EXPECT_EQ(out.channels[3].topic, std::nullopt);
  EXPECT_EQ(out.channels[3].position, 0);
}

TEST(SnapshotMerge, TakesIdentityAndIconWhenTheExportHasNone) {
  const fs::path dir = testing::scratch_dir("import", "snapshot-merge");
  fixtures::write_dce_bytes(dir / "icon.webp", "WEBP");
  fixtures::write_dce_bytes(dir / "icon.gif", "GIF");
  fixtures::write_dce_bytes(dir / "own.png", "PNG");
  Snapshot snapshot;
  snapshot.guild = ApiGuild{"7", "Seven", "u1", {}, {}};

  ParsedExport empty;
  empty.warnings = {"no DiscordChatExporter JSON files found"};
  // This export has an icon but no source id. The missing id is what lets the snapshot's folder
  // replace the icon, in contrast to the next export, which has an id and keeps the same own.png.
  empty.icon = LocalMedia{dir / "own.png"};
  merge_guild_snapshot(dir, snapshot, empty);
  EXPECT_EQ(empty.source_id, "7");
  EXPECT_EQ(empty.name, "Seven");
  EXPECT_TRUE(empty.warnings.empty());
  EXPECT_EQ(empty.icon, MediaSource(LocalMedia{dir / "icon.gif"}));  // gif before webp

  ParsedExport own;
  own.source_id = "7";
  own.icon = LocalMedia{dir / "own.png"};
  // The ids match and the same folder is searched, so the icon already set is the one thing that
  // differs from an export that would take icon.gif.
  merge_guild_snapshot(dir, snapshot, own);
  EXPECT_EQ(own.icon, MediaSource(LocalMedia{dir / "own.png"}));

  ParsedExport remote;
  remote.source_id = "7";
  remote.icon = RemoteMedia{"https://cdn/i.png"};
  merge_guild_snapshot(std::nullopt, snapshot, remote);  // no folder: no file is looked for
  EXPECT_EQ(remote.icon, MediaSource(RemoteMedia{"https://cdn/i.png"}));
}

TEST(SnapshotMerge, DisplayNamesComeFromNickThenGlobalName) {
  struct Case {
    std::optional<std::string> nick;
    std::optional<std::string> global_name;
    std::optional<std::string> display_name;
  };
  // A nick that is present but empty still beats the global name. It is then too empty to use, so
  // {"", "Global"} leaves "Known" from the files instead of falling through to "Global". An empty
  // global name likewise leaves "Known".
  const Case cases[] = {
      {"Nick", "Global", "Nick"},
      {std::nullopt, "Global", "Global"},
      {"", "Global", "Known"},
      {std::nullopt, "", "Known"},
      {std::nullopt, std::nullopt, "Known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick.value_or("(none)") + " / " + c.global_name.value_or("(none)"));
    ParsedExport out;
    out.source_id = "1";
    // The flags start out false and the role is r0, so what the merge changes can be told apart:
    // the member is marked active and r0 gives way to r1 and r2, while the bot flag from the
    // snapshot is not taken over.
    out.people["u1"] = ExportPerson{"u1", "files-name", {"r0"}, "Known", std::nullopt, std::nullopt, false, false, false, false};
    Snapshot snapshot;
    snapshot.guild.id = "1";
    snapshot.members = {ApiMember{ApiUser{"u1", "api-name", c.global_name, true}, c.nick, {"r1", "r2"}}};
    merge_guild_snapshot(std::nullopt, snapshot, out);
    const ExportPerson& p = out.people.at("u1");
    EXPECT_EQ(p.display_name, c.display_name);
    EXPECT_EQ(p.name, "files-name");  // an existing person keeps the files' name and flags
    EXPECT_FALSE(p.is_bot);
    EXPECT_TRUE(p.is_active);
    EXPECT_EQ(p.role_ids, (std::vector<std::string>{"r1", "r2"}));
  }
}

}  // namespace
}  // namespace venlox::import
