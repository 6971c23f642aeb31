// A DiscordChatExporter folder read into one server's export: which files are read, the server
// chosen among several, channels, threads and categories, messages ordered by their ids' times,
// people, roles and custom emoji with their use counts, the warnings in their order, and the
// server snapshot beside the files folded in only when it describes the same server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "discord_export_writer.hpp"
#include "scratch_dir.hpp"
#include "venlox/import/discord_export.hpp"
#include "venlox/import/export_time.hpp"
#include "venlox/import/plan_builder.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using fixtures::dce_channel;
using fixtures::dce_file;
using fixtures::dce_message;
using fixtures::dce_user;
using fixtures::djson;
using fixtures::snowflake_at;

// The first argument is milliseconds after kDiscordEpochMs, so kM0 and kM1 read back as the epoch
// plus 1000 and plus 2000. The 7 makes no difference to the time of kM1.
const std::string kM0 = snowflake_at(1000);
const std::string kM1 = snowflake_at(2000, 7);
const std::string kM4 = snowflake_at(3000);

// The busy channel of server A: replies, reactions, attachments, bad ids and equal times.
djson chat_messages() {
  // The only sight of u1 with an avatar and a role; later sights lack both, which shows that a
  // missing value does not erase an earlier one.
  const djson alice = dce_user("u1", "alice", {{"nickname", "Ali"}, {"avatarUrl", "https://cdn/a.png"}, {"roles", {{{"id", "r1"}, {"name", "Mods"}, {"position", 2}}}}});
  const djson bob = dce_user("u2", "bob", {{"isBot", true}});
  // Carries nearly every optional field at once, including two attachments that must be dropped:
  // a3 with a blank url and a4 aimed outside the folder.
  djson m1 = dce_message(kM1, alice, "second",
                         {{"type", "Reply"},
                          {"timestampEdited", ""},
                          {"reference", {{"messageId", kM0}}},
                          {"mentions", {bob}},
                          {"stickers", {{{"name", "wave"}}}},
                          {"embeds", {{{"title", "x"}}, {{"title", "y"}}}},
                          {"inlineEmojis", {{{"id", "e1"}, {"name", "party"}, {"imageUrl", "emoji/e1.png"}}}},
                          {"reactions", {{{"emoji", {{"id", "e1"}, {"name", "party"}}}, {"count", 3}},
                                         {{"emoji", {{"id", ""}, {"name", "+1"}}}, {"count", 2}}}},
                          {"attachments", {{{"id", "a1"}, {"url", "files/a%20b.png"}, {"fileName", "a b.png"}, {"fileSizeBytes", 7}},
                                           {{"id", "a2"}, {"url", "https://cdn/c.png"}, {"fileName", "c.png"}, {"fileSizeBytes", 9}},
                                           {{"id", "a3"}, {"url", " "}, {"fileName", "blank.png"}},
                                           {{"id", "a4"}, {"url", "../../secret"}, {"fileName", "secret"}}}},
                          {"isPinned", true}});
  // The order is scrambled on purpose: kM1 stands before its own reply target kM0, so the reader
  // has to sort. 18446744073709551616 is 2^64, one more than an unsigned 64-bit id can hold. The
  // ids +5, 10 and 9 are all so small that their time part is 0, which forces the tie-break by
  // text.
  return djson::array({m1,
                       dce_message(kM0, dce_user("u1", "alice-later"), "first", {{"type", ""}, {"reference", {{"messageId", ""}}}}),
                       dce_message("12a", alice, "bad id"),
                       dce_message("18446744073709551616", alice, "too large"),
                       dce_message(kM4, bob, "", {{"type", "ChannelPinnedMessage"}}),
                       dce_message("+5", dce_user("u1", "alice", {{"nickname", "Alice B"}}), "plus"),
                       dce_message("10", bob, "ten"),
                       dce_message("9", bob, "nine")});
}

// googletest builds a new fixture object for each test and runs SetUp before its body. Tests then
// work in differently named subfolders of root_, so files of one cannot be listed by another.
class DceReader : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::scratch_dir("import", "dce-reader"); }

  // Only joins the path. A test that writes no file into the folder must create it itself, because
  // a missing folder is a read error.
  fs::path folder(const std::string& name) { return root_ / name; }
  // This overload serializes a JSON value, while the next writes bytes untouched, as broken input
  // needs. Callers wrap literals in std::string because a bare literal converts to both parameter
  // types and the call would be ambiguous.
  void write(const fs::path& path, const djson& value) { fixtures::write_dce_bytes(path, value.dump()); }
  void write(const fs::path& path, const std::string& bytes) { fixtures::write_dce_bytes(path, bytes); }

  // Server A's channel files: a text channel in a category, a voice channel, an announcement
  // channel with an empty category id, a thread and a second text channel.
  void write_server_a(const fs::path& at) {
    // The upper-case extension must still be picked up: channel 61 is expected in the results. The
    // spaces around the topic are kept.
    write(at / "general.JSON", dce_file("500", "Server A", dce_channel("61", "GuildTextChat", "general",
                                                                       {{"categoryId", "40"}, {"category", "Talk"}, {"topic", " a b "}})));
    // An empty category id means no category even though a category name is given, and a topic of
    // spaces alone means no topic.
    write(at / "news.json", dce_file("500", "Server A", dce_channel("62", "GuildNews", "news",
                                                                    {{"categoryId", ""}, {"category", "X"}, {"topic", "   "}})));
    write(at / "text.json", dce_file("500", "Server A", dce_channel("63", "GuildTextChat", "chat",
                                                                    {{"categoryId", "41"}, {"category", "Chat"}, {"position", 3}}),
                                     chat_messages()));
    // For a thread, categoryId holds the parent channel, so 42 must end up in parent_id and not
    // among the categories.
    write(at / "thread.json", dce_file("500", "Server A", dce_channel("64", "GuildPublicThread", "a thread",
                                                                      {{"categoryId", "42"}, {"category", "general"}})));
    write(at / "voice.json", dce_file("500", "Server A", dce_channel("65", "GuildVoiceChat", "Lounge")));
  }

  fs::path root_;
};

// Warnings begin with the full path as text, so expected ones are built from the same folder path
// the reader was given.
std::string at(const fs::path& folder, const std::string& name) { return (folder / name).string(); }

TEST_F(DceReader, ReadsOneServersChannelsPeopleAndEmoji) {
  const fs::path dir = folder("a");
  write_server_a(dir);
  // The capitals keep this from being taken as the snapshot. It is read as a channel file instead
  // and fails for lack of a channel id, so the name Snap and its data have no effect.
  write(dir / "Discord-Guild.json", djson{{"guild", {{"id", "500"}, {"name", "Snap"}}}, {"channels", djson::array()}});
  // First in path order among the usable files, so it supplies the server name and wins channel
  // 60. Its author has an empty id and must not become a person.
  write(dir / "a.json", dce_file("500", "Server A", dce_channel("60", "GuildTextChat", "dup"), {dce_message("1", dce_user("", "x"), "")}));
  // Repeats channel id 60 under another server name. The file is dropped whole: its author u9 is
  // absent from the people checked below.
  write(dir / "b.json", dce_file("500", "Other name", dce_channel("60", "GuildTextChat", "dup-again"), {dce_message("2", dce_user("u9", "z"), "")}));
  write(dir / "broken.json", std::string("{\"guild\":"));
  // Not counted as a server, or the warning below would speak of 3 servers instead of 2.
  write(dir / "dm.json", dce_file("0", "Direct Messages", dce_channel("80", "DirectTextChat", "dm")));
  write(dir / "other.json", dce_file("600", "Other", dce_channel("70", "GuildTextChat", "elsewhere")));
  // Neither this file nor the picture in the subfolder causes a warning, unlike the folder x.json,
  // whose name alone makes the reader try to open it.
  write(dir / "notes.txt", std::string("not json"));
  write(dir / "media/party.png", std::string("PNG"));
  fs::create_directories(dir / "x.json");

  const auto read = import_dce_export(dir);
  // ASSERT rather than EXPECT, since the next step dereferences the result.
  ASSERT_TRUE(read.has_value()) << read.error().text;
  const ParsedExport& e = *read;
  EXPECT_EQ(e.format, ExportFormat::discord_chat_exporter);
  EXPECT_EQ(e.source_id, "500");
  EXPECT_EQ(e.name, "Server A");
  EXPECT_EQ(e.icon, MediaSource(RemoteMedia{"https://cdn.example/icons/500.png"}));
  EXPECT_FALSE(e.has_snapshot);
  EXPECT_EQ(e.owner_id, std::nullopt);

  // The order has two rounds. Files that cannot be parsed or lack ids are reported first, then the
  // choice of server, then what is skipped while channels are built. Within each round files go in
  // byte order of their paths, so the capital D comes before broken.json. The size is asserted
  // because the lines below index into the list.
  ASSERT_EQ(e.warnings.size(), 9u);
  EXPECT_EQ(e.warnings[0], at(dir, "Discord-Guild.json") + ": missing guild or channel id, skipped");
  EXPECT_TRUE(e.warnings[1].starts_with(at(dir, "broken.json") + ": not a DiscordChatExporter JSON export (")) << e.warnings[1];
  EXPECT_TRUE(e.warnings[2].starts_with(at(dir, "x.json") + ": could not read (")) << e.warnings[2];
  EXPECT_EQ(e.warnings[3], "the folder holds channels from 2 servers; importing the one with the most channels");
  EXPECT_EQ(e.warnings[4], at(dir, "b.json") + ": channel \"dup-again\" was already read from another file; skipped");
  EXPECT_EQ(e.warnings[5], at(dir, "dm.json") + ": a direct-message export; only server channels are imported, skipped");
  EXPECT_EQ(e.warnings[6], at(dir, "other.json") + ": from another server (\"Other\"), skipped");
  EXPECT_EQ(e.warnings[7], at(dir, "text.json") + ": message id \"12a\" is not a snowflake; skipped");
  EXPECT_EQ(e.warnings[8], at(dir, "text.json") + ": message id \"18446744073709551616\" is not a snowflake; skipped");

  // Channels in path order; categories in order of first use.
  std::vector<std::string> ids;
  for (const auto& c : e.channels) ids.push_back(c.id);
  // Path order is a.json, general.JSON, news.json, text.json, thread.json, voice.json. The ids
  // rise with it only because the fixture numbers them so.
  ASSERT_EQ(ids, (std::vector<std::string>{"60", "61", "62", "63", "64", "65"}));
  EXPECT_EQ(e.channels[0].name, "dup");
  EXPECT_EQ(e.channels[0].source_path, dir / "a.json");
  // The first field is the position, which the channel files do not give for a category. Neither
  // the empty id of news.json nor the thread's 42 adds an entry.
  EXPECT_EQ(e.categories, (std::vector<ExportCategory>{{std::nullopt, "40", "Talk"}, {std::nullopt, "41", "Chat"}}));
  const ExportChannel& general = e.channels[1];
  EXPECT_EQ(general.kind, ChannelKind::of(ChannelKind::text));
  EXPECT_EQ(general.topic, " a b ");
  const ExportChannel& news = e.channels[2];
  EXPECT_EQ(news.kind, ChannelKind::of(ChannelKind::announcement));
  EXPECT_EQ(news.category, std::nullopt);
  EXPECT_EQ(news.topic, std::nullopt);
  const ExportChannel& thread = e.channels[4];
  EXPECT_EQ(thread.kind, ChannelKind::of(ChannelKind::thread));
  EXPECT_EQ(thread.parent_id, "42");
  EXPECT_EQ(thread.category, std::nullopt);
  EXPECT_EQ(e.channels[5].kind, ChannelKind::of(ChannelKind::voice));
  EXPECT_EQ(e.channels[5].position, std::nullopt);

  // Messages by time, equal times by id text; the bad ids left out.
  const ExportChannel& chat = e.channels[3];
  EXPECT_EQ(chat.position, 3);
  EXPECT_EQ(chat.category, (ExportCategory{std::nullopt, "41", "Chat"}));
  std::vector<std::string> order;
  for (const auto& m : chat.messages) order.push_back(m.id);
  // Eight messages went in and the two with bad ids are gone. The first three share the epoch as
  // their time, and comparing ids as text puts + before 1 before 9, so 10 precedes 9.
  ASSERT_EQ(order, (std::vector<std::string>{"+5", "10", "9", kM0, kM1, kM4}));
  // A snowflake keeps its milliseconds above the low 22 bits, and 5 shifted right by 22 is 0,
  // which leaves the epoch itself.
  EXPECT_EQ(chat.messages[0].timestamp_ms, kDiscordEpochMs);
  EXPECT_EQ(chat.messages[2].timestamp_ms, kDiscordEpochMs);
  const ExportMessage& first = chat.messages[3];
  EXPECT_EQ(first.timestamp_ms, kDiscordEpochMs + 1000);
  // An empty type counts as an ordinary message, and an empty messageId as no reply.
  EXPECT_EQ(first.system_kind, std::nullopt);
  EXPECT_EQ(first.reply_to, std::nullopt);
  EXPECT_EQ(first.edited_at, std::nullopt);
  const ExportMessage& second = chat.messages[4];
  EXPECT_EQ(second.timestamp_ms, kDiscordEpochMs + 2000);
  // Reply is not a system kind: it shows only through reply_to. A type such as
  // ChannelPinnedMessage is kept as the kind.
  EXPECT_EQ(second.system_kind, std::nullopt);
  EXPECT_EQ(second.reply_to, kM0);
  // An edit time that is present but empty is kept as an empty string, distinct from the absent
  // one above.
  EXPECT_EQ(second.edited_at, "");
  // The written time is carried as text and plays no part in timestamp_ms, which comes from the
  // id: here the two are years apart.
  EXPECT_EQ(second.sent_at, "2021-01-01T00:00:00+00:00");
  EXPECT_EQ(second.author_id, "u1");
  EXPECT_EQ(second.content, "second");
  EXPECT_EQ(second.mentions, (std::vector<std::string>{"u2"}));
  EXPECT_EQ(second.stickers, (std::vector<std::string>{"wave"}));
  // Embeds are kept as a count only.
  EXPECT_EQ(second.embeds, 2u);
  EXPECT_TRUE(second.pinned);
  // An empty emoji id becomes none, leaving +1 to be known by its name alone.
  EXPECT_EQ(second.reactions, (std::vector<ExportReaction>{{"party", "e1", 3}, {"+1", std::nullopt, 2}}));
  // Two of the four attachments remain. The local path is decoded and joined to the export folder
  // without a check that the file exists: none was written here.
  EXPECT_EQ(second.attachments,
            (std::vector<ExportAttachment>{{"a1", "a b.png", LocalMedia{dir / "files/a b.png"}, 7},
                                           {"a2", "c.png", RemoteMedia{"https://cdn/c.png"}, 9}}));
  EXPECT_EQ(chat.messages[5].system_kind, "ChannelPinnedMessage");
  EXPECT_EQ(chat.source_path, dir / "text.json");

  // People from authors and mentions; the later nickname replaces the first, a sight without
  // one keeps it; the empty id is nobody.
  ASSERT_EQ(e.people.size(), 2u);
  const ExportPerson& alice = e.people.at("u1");
  EXPECT_EQ(alice.name, "alice");
  // People are gathered in file order, before sorting counts. By time, +5 would come first and the
  // later kM1 would have left Ali as the name.
  EXPECT_EQ(alice.display_name, "Alice B");
  // The role and the avatar come from the first sight and survive later ones without them.
  EXPECT_EQ(alice.role_ids, (std::vector<std::string>{"r1"}));
  EXPECT_EQ(alice.avatar, MediaSource(RemoteMedia{"https://cdn/a.png"}));
  // Channel files alone do not make anyone active; with the snapshot the same person is.
  EXPECT_FALSE(alice.is_active);
  EXPECT_TRUE(e.people.at("u2").is_bot);
  // The first field is the permissions, unknown without a snapshot.
  EXPECT_EQ(e.roles, (std::vector<ExportRole>{{std::nullopt, "r1", "Mods", 2, false, false}}));
  ASSERT_EQ(e.emoji.size(), 1u);
  // The use count is 4: one inline use in the message text plus a reaction count of 3. The picture
  // comes from the inline entry, as the reaction gives none.
  EXPECT_EQ(e.emoji.at("e1"), (ExportEmoji{"e1", "party", std::nullopt, LocalMedia{dir / "emoji/e1.png"}, 4, false}));
}

// Each case lists files as name, server id and channel type, then the server expected to win and
// the complete list of warnings.
TEST_F(DceReader, ChoosesTheServerWithTheMostChannelFiles) {
  struct File {
    const char* name;
    const char* guild;
    const char* type;
  };
  struct Case {
    const char* label;
    std::vector<File> files;
    std::string chosen;
    std::vector<std::string> warnings;  // "<name>" stands for the folder joined with the name
  };
  const std::string many = "the folder holds channels from 2 servers; importing the one with the most channels";
  // Ids compare as text on a tie: 1000 beats 999 because 1 sorts before 9, though it is the larger
  // number. In the direct-message case server 7 has two files against one, yet 8 wins and no
  // warning about several servers appears, since 7 has no countable file.
  const Case cases[] = {
      {"three files against two",
       {{"a1.json", "1", "GuildTextChat"}, {"b1.json", "2", "GuildTextChat"}, {"a2.json", "1", "GuildVoiceChat"},
        {"b2.json", "2", "GuildTextChat"}, {"a3.json", "1", "GuildNewsThread"}},
       "1",
       {many, "<b1.json>: from another server (\"guild 2\"), skipped", "<b2.json>: from another server (\"guild 2\"), skipped"}},
      {"equal counts: the id first in byte order",
       {{"a.json", "999", "GuildTextChat"}, {"b.json", "999", "GuildTextChat"}, {"c.json", "1000", "GuildTextChat"},
        {"d.json", "1000", "GuildTextChat"}},
       "1000",
       {many, "<a.json>: from another server (\"guild 999\"), skipped", "<b.json>: from another server (\"guild 999\"), skipped"}},
      {"direct conversations are not counted",
       {{"a.json", "7", "DirectTextChat"}, {"b.json", "7", "DirectGroupTextChat"}, {"c.json", "8", "GuildTextChat"}},
       "8",
       {"<a.json>: a direct-message export; only server channels are imported, skipped",
        "<b.json>: a direct-message export; only server channels are imported, skipped"}},
      {"direct conversations only",
       {{"a.json", "7", "DirectTextChat"}, {"b.json", "0", "DirectGroupTextChat"}},
       "",
       {"<a.json>: a direct-message export; only server channels are imported, skipped",
        "<b.json>: a direct-message export; only server channels are imported, skipped",
        "no DiscordChatExporter JSON files found"}},
      {"nothing", {}, "", {"no DiscordChatExporter JSON files found"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = folder(fmt::format("servers-{}", n++));
    // Needed for the case without files: writing would not create the folder there, and a missing
    // one is an error rather than an empty export.
    fs::create_directories(dir);
    int channel = 0;
    for (const auto& f : c.files) {
      // Channel ids run 100, 101 and so on within a case, so no file is dropped as a duplicate and
      // the counts stay as listed.
      write(dir / f.name, dce_file(f.guild, std::string("guild ") + f.guild,
                                   dce_channel(std::to_string(100 + channel++), f.type, f.name)));
    }
    const auto read = import_dce_export(dir);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(read->source_id, c.chosen);
    std::vector<std::string> expected;
    for (std::string w : c.warnings) {
      // Turns <b1.json>: from... into the full path followed by the rest. With the closing bracket
      // at index 8, substr(1, 7) is b1.json and substr(9) starts at the colon.
      if (w.starts_with('<')) {
        const std::size_t close = w.find('>');
        w = at(dir, w.substr(1, close - 1)) + w.substr(close + 1);
      }
      expected.push_back(w);
    }
    // Compares the whole list, so an extra, missing or misplaced warning fails the case.
    EXPECT_EQ(read->warnings, expected);
    for (const auto& ch : read->channels) EXPECT_NE(ch.kind, ChannelKind::of(ChannelKind::direct));
  }
}

// An unreadable file inside the folder is a warning, but a path that cannot be listed as a folder
// ends the read with an error.
TEST_F(DceReader, FailsOnlyWhenTheFolderCannotBeListed) {
  // Its content is a valid channel file, so the failure below comes from picking a file instead of
  // its folder.
  const fs::path file = folder("single.json");
  write(file, dce_file("1", "g", dce_channel("2", "GuildTextChat", "c")));
  for (const fs::path& picked : {file, folder("missing")}) {
    SCOPED_TRACE(picked.string());
    const auto read = import_dce_export(picked);
    // Must stop the test here: asking for the error of a successful result is undefined.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, IoError::Kind::platform);
  }
}

// Server A with a snapshot of its own beside the files.
djson server_a_snapshot() {
  // Permissions appear both as strings and as numbers, and both forms must parse. Channel type 4
  // is a category, 0 text, 11 and 12 threads. The emoji without an id and the member with an empty
  // one must be left out. Several entries contradict the channel files on purpose (server name,
  // channel name, emoji name, the thread's parent) to show which side wins for each field.
  return {{"guild",
           {{"id", "500"},
            {"name", "Server A (snapshot)"},
            {"owner_id", "u1"},
            {"icon", "abcdef"},
            {"roles", {{{"id", "500"}, {"name", "@everyone"}, {"permissions", "1024"}},
                       {{"id", "r1"}, {"name", "Mods"}, {"permissions", 8}, {"position", 2}},
                       {{"id", "r2"}, {"name", "Helper"}, {"permissions", "0"}, {"position", 1}, {"managed", true}}}},
            {"emojis", {{{"id", "e1"}, {"name", "party-snap"}}, {{"id", "e2"}, {"name", "wave"}, {"animated", true}}, {{"name", "noid"}}}}}},
          {"channels",
           {{{"id", "41"}, {"type", 4}, {"name", "Chat"}, {"position", 1}},
            {{"id", "43"}, {"type", 4}, {"name", "Later"}, {"position", 0}},
            {{"id", "63"}, {"type", 0}, {"name", "chat-renamed"}, {"position", 7}, {"parent_id", "43"}, {"topic", "from the snapshot"},
             {"permission_overwrites", {{{"id", "500"}, {"type", 0}, {"deny", "1024"}}, {{"id", "u2"}, {"type", 1}, {"allow", 2048}}}}},
            {{"id", "64"}, {"type", 11}, {"name", "a thread"}, {"parent_id", "41"}},
            {{"id", "66"}, {"type", 0}, {"name", "new-channel"}, {"parent_id", "41"}, {"topic", "hello"}},
            {{"id", "67"}, {"type", 12}, {"name", "orphan"}}}},
          {"members",
           {{{"user", {{"id", "u1"}, {"username", "alice"}, {"global_name", "Alice G"}}}, {"nick", ""}},
            {{"user", {{"id", "u3"}, {"username", "carl"}, {"global_name", "Carl"}}}, {"roles", {"r1"}}},
            {{"user", {{"id", ""}, {"username", "ghost"}}}},
            {{"user", {{"id", "u2"}, {"username", "bob"}, {"bot", true}}}, {"nick", "Bobby"}, {"roles", {"r2"}}}}}};
}

TEST_F(DceReader, FoldsInASnapshotOfTheSameServer) {
  const fs::path dir = folder("snap");
  write_server_a(dir);
  write(dir / "discord-guild.json", server_a_snapshot());
  write(dir / "icon.jpg", std::string("JPG"));
  // With both pictures present the PNG is the one expected, and it also replaces the remote icon
  // address from the channel files.
  write(dir / "icon.png", std::string("PNG"));
  write(dir / "emoji/e1.png", std::string("PNG e1"));
  write(dir / "emoji/e2.gif", std::string("GIF e2"));
  write(dir / "emoji/e2.png", std::string("PNG e2 (a folder, not a file)"));
  // The file has to go first, because a folder cannot be created where a regular file of that name
  // stands.
  fs::remove(dir / "emoji/e2.png");
  fs::create_directories(dir / "emoji/e2.png");

  const auto read = import_dce_export(dir);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  const ParsedExport& e = *read;
  EXPECT_TRUE(e.has_snapshot);
  EXPECT_EQ(e.source_id, "500");
  // The channel files' name wins over the one in the snapshot, while the owner, which they lack,
  // is taken from it.
  EXPECT_EQ(e.name, "Server A");
  EXPECT_EQ(e.owner_id, "u1");
  EXPECT_EQ(e.icon, MediaSource(LocalMedia{dir / "icon.png"}));
  EXPECT_EQ(e.warnings.size(), 2u);  // the two bad message ids only

  // The list is now the snapshot's, in its own order and not by position: 41 at position 1 stands
  // before 43 at 0. Category 40 is gone from it.
  EXPECT_EQ(e.categories, (std::vector<ExportCategory>{{1, "41", "Chat"}, {0, "43", "Later"}}));
  // Looks up by id, since added channels make indexes unreliable. A miss is recorded as a failure
  // and the first channel is returned only so the reference stays valid, which needs a non-empty
  // list.
  auto channel = [&](const std::string& id) -> const ExportChannel& {
    for (const auto& c : e.channels) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no channel " << id;
    return e.channels.front();
  };
  const ExportChannel& chat = channel("63");
  // The file's name is kept over chat-renamed, but position and category are replaced: 3 becomes 7
  // and category 41 becomes 43. The topic fills a gap, as the file had none.
  EXPECT_EQ(chat.name, "chat");
  EXPECT_EQ(chat.position, 7);
  EXPECT_EQ(chat.category, (ExportCategory{0, "43", "Later"}));
  EXPECT_EQ(chat.topic, "from the snapshot");
  // The fields are whether the target is a user, its id, the allowed bits and the denied bits. A
  // side the snapshot leaves out becomes 0.
  EXPECT_EQ(chat.overwrites, (std::vector<ExportOverwrite>{{false, "500", 0, 1024}, {true, "u2", 2048, 0}}));
  EXPECT_EQ(chat.messages.size(), 6u);
  // Channel 61 holds on to its category even though the category list no longer has it.
  EXPECT_EQ(channel("61").category, (ExportCategory{std::nullopt, "40", "Talk"}));  // not in the snapshot
  EXPECT_EQ(channel("64").category, std::nullopt);                                // a thread keeps its own
  // The snapshot says 41 here; the parent read from the thread's own file stays.
  EXPECT_EQ(channel("64").parent_id, "42");
  // A channel known only to the snapshot is added with no source file and no messages.
  const ExportChannel& added = channel("66");
  EXPECT_EQ(added.category, (ExportCategory{1, "41", "Chat"}));
  EXPECT_EQ(added.topic, "hello");
  EXPECT_EQ(added.source_path, std::nullopt);
  EXPECT_TRUE(added.messages.empty());
  EXPECT_EQ(channel("67").kind, ChannelKind::of(ChannelKind::thread));
  // A thread without a parent is still added rather than dropped.
  EXPECT_EQ(channel("67").parent_id, std::nullopt);
  // Five from the files plus 66 and 67; the two category entries do not count as channels.
  EXPECT_EQ(e.channels.size(), 7u);

  // The fields are permissions, id, name, position, managed, and whether it is the everyone role.
  // That last one is set for the role whose id equals the server's, 500. Missing positions become
  // 0.
  EXPECT_EQ(e.roles, (std::vector<ExportRole>{{1024, "500", "@everyone", 0, false, true},
                                              {8, "r1", "Mods", 2, false, false},
                                              {0, "r2", "Helper", 1, true, false}}));
  // The export's own picture of e1 stays; e2's is found in emoji/ (a folder named e2.png is
  // passed over).
  EXPECT_EQ(e.emoji.at("e1"), (ExportEmoji{"e1", "party", std::nullopt, LocalMedia{dir / "emoji/e1.png"}, 4, false}));
  // A count of 0, as no message used it. The emoji without an id adds nothing, which leaves two.
  EXPECT_EQ(e.emoji.at("e2"), (ExportEmoji{"e2", "wave", std::nullopt, LocalMedia{dir / "emoji/e2.gif"}, 0, true}));
  EXPECT_EQ(e.emoji.size(), 2u);

  ASSERT_EQ(e.people.size(), 3u);
  EXPECT_EQ(e.people.at("u1").display_name, "Alice B");  // the empty nick keeps it
  // The member entry for u1 lists no roles, and that replaces the r1 found in the messages: for
  // roles the snapshot has the last word.
  EXPECT_TRUE(e.people.at("u1").role_ids.empty());
  EXPECT_TRUE(e.people.at("u1").is_active);
  // A non-empty nick does replace the name, and it comes from the snapshot alone here.
  EXPECT_EQ(e.people.at("u2").display_name, "Bobby");
  // Known from the snapshot only. With no nick given, the global name becomes the display name;
  // for u1 the global name Alice G did not displace Alice B.
  EXPECT_EQ(e.people.at("u3"), (ExportPerson{"u3", "carl", {"r1"}, "Carl", std::nullopt, std::nullopt, false, true, false, false}));

  // Planned with the snapshot: the channel whose everyone overwrite denies viewing is private,
  // the administrator role maps to admin, the integration's to bot; history is not imported.
  const ImportPlan plan = build_import_plan(e, {});
  // Records that channel 63 was met, so the loop cannot pass by finding nothing to check.
  bool found_chat = false;
  for (const auto& c : plan.channels) {
    if (c.source_id != "63" && c.source_id != "66") continue;
    // Expects private for 63 and not private for 66, which has no overwrites.
    EXPECT_EQ(c.is_private, c.source_id == "63") << c.source_id;
    found_chat = found_chat || c.source_id == "63";
  }
  EXPECT_TRUE(found_chat);
  // Keyed by id so the checks do not depend on the order of the plan's roles; at() throws if a
  // role is missing.
  std::map<std::string, RoleMapping> roles;
  for (const auto& r : plan.roles) roles[r.source_id] = r.maps_to;
  EXPECT_EQ(roles.at("r1"), RoleMapping::admin);
  EXPECT_EQ(roles.at("r2"), RoleMapping::bot);
  const auto has_note = [](const ImportPlan& p, PlanNote::Kind kind) {
    return std::any_of(p.notes.begin(), p.notes.end(), [&](const PlanNote& n) { return n.kind == kind; });
  };
  EXPECT_TRUE(has_note(plan, PlanNote::history_not_imported));
  EXPECT_FALSE(has_note(plan, PlanNote::no_snapshot));

  // The same folder is read again with only the snapshot removed, so the no_snapshot note can come
  // from nothing else.
  fs::remove(dir / "discord-guild.json");
  const auto without = import_dce_export(dir);
  ASSERT_TRUE(without.has_value());
  const ImportPlan bare = build_import_plan(*without, {});
  EXPECT_TRUE(has_note(bare, PlanNote::no_snapshot));
  EXPECT_TRUE(has_note(bare, PlanNote::history_not_imported));
}

// A snapshot is applied if it parses, has a guild id, and either matches the chosen server or
// stands alone. When refused, it leaves the channel files' server in place.
TEST_F(DceReader, ChecksTheSnapshotBeforeApplyingIt) {
  struct Case {
    const char* label;
    bool with_channel_files;
    std::optional<std::string> snapshot;  // none: "discord-guild.json" is a folder
    std::string source_id;
    bool applied;
    std::string warning;  // the last warning, "<file>" the snapshot path; "" for none at all
  };
  const std::string same = R"({"guild":{"id":"500","name":"Same"}})";
  // The mismatch matters only beside channel files: alone, the snapshot for 501 makes 501 the
  // source. A folder with the snapshot's name counts as no snapshot and gives no warning.
  const Case cases[] = {
      {"the same server", true, same, "500", true, ""},
      {"a snapshot alone", false, same, "500", true, ""},
      {"another server", true, std::string(R"({"guild":{"id":"501","name":"Elsewhere"}})"), "500", false,
       "<file>: describes another server (\"Elsewhere\") than the channel files; ignored"},
      {"another server with no channel files", false, std::string(R"({"guild":{"id":"501","name":"Elsewhere"}})"), "501", true, ""},
      {"no guild id", false, std::string(R"({"guild":{"name":"Nameless"}})"), "", false, "<file>: no guild id; ignored"},
      {"not a snapshot", true, std::string(R"({"guild":"500"})"), "500", false, "<file>: not a guild snapshot (invalid type: string \"500\", expected struct ApiGuild at line 1 column 14); ignored"},
      {"a folder", true, std::nullopt, "500", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = folder(fmt::format("check-{}", n++));
    fs::create_directories(dir);
    if (c.with_channel_files) write(dir / "voice.json", dce_file("500", "Server A", dce_channel("65", "GuildVoiceChat", "Lounge")));
    if (c.snapshot) write(dir / "discord-guild.json", *c.snapshot);
    else fs::create_directories(dir / "discord-guild.json");
    const auto read = import_dce_export(dir);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(read->source_id, c.source_id);
    EXPECT_EQ(read->has_snapshot, c.applied);
    std::string expected = c.warning;
    // The placeholder is 6 characters long. It is swapped for the real path because the folder
    // differs from case to case.
    if (const std::size_t p = expected.find("<file>"); p != std::string::npos) expected.replace(p, 6, at(dir, "discord-guild.json"));
    if (c.with_channel_files || !expected.empty() || c.applied) {
      // An empty list is compared as an empty string. For a snapshot alone this also shows that
      // the warning about missing channel files is not given once the snapshot is applied.
      EXPECT_EQ(read->warnings.empty() ? std::string() : read->warnings.back(), expected);
    }
    if (!c.with_channel_files && !c.applied) {
      // Reached by the nameless snapshot: with nothing applied both warnings appear, the missing
      // channel files first.
      EXPECT_EQ(read->warnings, (std::vector<std::string>{"no DiscordChatExporter JSON files found", expected}));
    }
  }
}

}  // namespace
}  // namespace venlox::import
