// One export of every shape, planned into a group that already holds some of it, written as
// the JSON the preview sends: compared byte for byte with the checked-in text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "export_fixtures.hpp"
#include "scratch_dir.hpp"
#include "venlox/api/json.hpp"
#include "venlox/import/plan_builder.hpp"

namespace venlox::import {
namespace {

using fixtures::channel_named;
using fixtures::message_by;

// The guild, the target state and the files on disk depend on one another: names in target() clash
// with names in guild(), and what SetUp writes decides which local media count as present. A
// change to any of the three can change the JSON that the first test compares, and the last test
// looks up channel 870 and person 704 by id.
class PlanGolden : public ::testing::Test {
 protected:
  // Planning looks at the disk, so the files have to exist before a test builds a plan. lost.pdf
  // and export.zip are named in guild() but not written here, which gives the plan a missing
  // attachment and an archive that does not exist.
  void SetUp() override {
    folder_ = venlox::testing::scratch_dir("import", "golden");
    std::ofstream(folder_ / "icon.png") << "icon";
    std::filesystem::create_directory(folder_ / "emoji");
    // Each image holds its own id as text. 903, 904 and 909 get no file, because guild() gives
    // them remote or archived images.
    for (const char* id : {"900", "901", "902", "905", "906", "907", "908"})
      std::ofstream(folder_ / "emoji" / (std::string(id) + ".png")) << id;
    std::ofstream(folder_ / "photo.jpg") << "jpeg";
  }

  // Joins the path without checking that anything is there, which is how guild() can refer to
  // lost.pdf.
  LocalMedia file(const std::string& relative) const { return LocalMedia{folder_ / relative}; }

  // Needs folder_ to be set, since the local media paths are built from it. Each call returns a
  // new export with equal content.
  ParsedExport guild() const {
    ParsedExport s;
    s.source_id = "800";
    // The name carries outer spaces and an invisible left-to-right mark (U+200E); trimming it here
    // would lose that input.
    s.name = "  Test Guild\u200e ";
    s.icon = file("icon.png");
    s.format = ExportFormat::discord_chat_exporter;
    s.owner_id = "701";
    s.warnings = {"old.json: could not read (permission denied)"};

    // The leading numbers, 1 here and 0 for the voice rooms, run against the order in which the
    // two are listed, so sorting by number and keeping the list order give different plans.
    const ExportCategory text_rooms{1, "810", "Text Rooms"};
    const ExportCategory voice_rooms{0, "811", "Voice Rooms"};
    s.categories = {text_rooms, voice_rooms};

    ExportChannel general = channel_named("820", "General", ChannelKind::text, text_rooms, 0);
    general.topic = "Talk here\x07\n  ";
    // 800 is also the id of the @everyone role, 701 is a person, and 899 matches no role or person
    // below. Bit 40 and 0x8 have no named permission in the mapping, so permission_list counts
    // them as other bits.
    general.overwrites = {{false, "800", 0x800, 0x400}, {true, "701", 0x400 | (1ULL << 40), 0}, {false, "899", 0, 0x8}};
    ExportMessage hello = message_by("1001", "701", 1700000000000);
    hello.content = "hello";
    hello.pinned = true;
    ExportMessage reply = message_by("1002", "702", 1700000060000);
    reply.reply_to = "1001";
    // A Unicode emoji has no id, while "party" points to custom emoji 900. The counts add up to 5
    // reactions.
    reply.reactions = {{"👍", std::nullopt, 3}, {"party", "900", 2}};
    // The message was sent at 22:14:20 UTC on that day, so the edit comes 40 seconds later.
    reply.edited_at = "2023-11-14T22:15:00Z";
    ExportMessage pinned_notice = message_by("1003", "701", 1700000070000);
    // A system kind takes the message out of the ordinary count. It is the notice about a pin; the
    // pinned message itself is hello.
    pinned_notice.system_kind = "ChannelPinnedMessage";
    ExportMessage files = message_by("1004", "703", 1700000080000);
    files.embeds = 1;
    files.stickers = {"wave"};
    // One attachment for each state of a file: on disk, missing, remote, and inside an archive.
    // The declared sizes add up to 4 + 1000 + 5000000 + 12 = 5001016 bytes.
    files.attachments = {{"a1", "photo.jpg", file("photo.jpg"), 4},
                         {"a2", "lost.pdf", file("lost.pdf"), 1000},
                         {"a3", "big.mov", RemoteMedia{"https://cdn.example/big.mov"}, 5000000},
                         {"a4", "notes.txt", ArchivedMedia{folder_ / "export.zip", "files/notes.txt"}, 12}};
    // Shares its id with the thread channel 850 below, as Discord does for a thread started from a
    // message.
    ExportMessage root = message_by("850", "701", 1700000090000);
    ExportMessage deleted_said = message_by("1005", "705", 1700000100000);
    general.messages = {hello, reply, pinned_notice, files, root, deleted_said};

    ExportChannel news = channel_named("821", "announcements", ChannelKind::announcement, text_rooms, 1);
    ExportChannel lounge = channel_named("822", "Lounge", ChannelKind::voice, voice_rooms, 0);
    ExportChannel stage = channel_named("823", "Stage", ChannelKind::stage, voice_rooms, 1);
    ExportChannel forum = channel_named("824", "help-forum", ChannelKind::forum, std::nullopt, 5);
    forum.topic = "   ";
    ExportChannel thread = channel_named("850", "a thread", ChannelKind::thread, text_rooms, std::nullopt);
    thread.parent_id = "820";
    // Ten seconds earlier than the first message in general, so the export's earliest recent
    // message sits in a thread and not in its parent.
    thread.messages = {message_by("2001", "702", 1699999990000)};
    ExportChannel orphan = channel_named("851", "orphan", ChannelKind::thread, std::nullopt, std::nullopt);
    // No channel in the export has the id 999, so this thread has no parent to follow.
    orphan.parent_id = "999";
    ExportChannel direct = channel_named("860", "dm with bob", ChannelKind::direct, std::nullopt, std::nullopt);
    ExportChannel archived = channel_named("870", "old-news", ChannelKind::text, text_rooms, 2);
    archived.is_archived = true;
    // The only message by 704. With archived channels left out, that person has nothing else in
    // the history.
    archived.messages = {message_by("3001", "704", 1600000000000)};
    ExportChannel chat = channel_named("880", "chat", ChannelKind::text, text_rooms, 3);
    // Differs from chat only in case and shares its category, so the two names collide when case
    // is ignored.
    ExportChannel chat_again = channel_named("881", "Chat", ChannelKind::text, text_rooms, 4);
    ExportChannel directory = channel_named("890", "misc", ChannelKind::unsupported, std::nullopt, 9);
    // Replaces the bare kind set by the line above with one that also carries the source's own
    // type name.
    directory.kind = ChannelKind::unsupported_type("GuildDirectory");
    s.channels = {general, news, lounge, stage, forum, thread, orphan, direct, archived, chat, chat_again, directory};

    // The @everyone role has the guild's own id, 800. 803 has a permission mask of zero while 805
    // has no mask at all, and 804 and 805 tie at 1.
    s.roles = {{0x400 | 0x800, "800", "@everyone", 0, false, true},
               {0x8, "801", "Admins", 5, false, false},
               {0x20, "802", "Managers", 4, false, false},
               {0, "803", "Bots", 3, true, false},
               {0x400, "804", "Members", 1, false, false},
               {std::nullopt, "805", "Fans", 1, false, false}};

    s.people["701"] = {.id = "701", .name = "ann", .role_ids = {"801", "800"}, .display_name = "Ann",
                       .email = "ann@example.com"};
    s.people["702"] = {.id = "702", .name = "bob", .role_ids = {"804", "805"}};
    s.people["703"] = {.id = "703", .name = "helper-bot", .role_ids = {"803"}, .email = "bot@example.com",
                       .is_bot = true};
    s.people["704"] = {.id = "704", .name = "cid", .role_ids = {"802"}, .email = "cid@example.com", .is_active = true};
    s.people["705"] = {.id = "705", .name = "Deleted User", .role_ids = {"804"}, .is_deleted = true};
    // Has no roles and wrote no messages, so nothing but this entry mentions the person.
    s.people["706"] = {.id = "706", .name = "Eve", .is_active = true};

    const auto emoji = [&](std::string id, std::string name, std::uint64_t uses, std::optional<MediaSource> image,
                           std::optional<std::string> alias_of = std::nullopt) {
      // The id is copied and not moved: the right side of the assignment is evaluated first, so a
      // moved id could leave an empty key. A repeated id would replace the earlier emoji.
      s.emoji[id] = ExportEmoji{id, std::move(name), std::move(alias_of), std::move(image), uses, false};
    };
    // 900 and 901 both normalize to "party", which the target already holds as "Party". 900 claims
    // first with 5 uses against 2, and gets "party_2".
    emoji("900", "party", 5, file("emoji/900.png"));
    emoji("901", "Party!", 2, file("emoji/901.png"));
    // One character is too short for a shortcode, so this emoji gets none, and its alias 906 is
    // left without a target.
    emoji("902", "x", 1, file("emoji/902.png"));
    emoji("903", "remote_one", 9, RemoteMedia{"https://cdn.example/903.png"});
    emoji("904", "zipped", 0, ArchivedMedia{folder_ / "export.zip", "emoji/904.png"});
    emoji("905", "party alias", 0, file("emoji/905.png"), "900");
    emoji("906", "broken alias", 0, file("emoji/906.png"), "902");
    // The name is exactly 32 characters, the longest a shortcode can be. 908 has the same name and
    // a larger id, so it is cut to 30 characters to make room for the suffix:
    // "abcdefghijklmnopqrstuvwxyz_123_2".
    emoji("907", "abcdefghijklmnopqrstuvwxyz_12345", 0, file("emoji/907.png"));
    emoji("908", "abcdefghijklmnopqrstuvwxyz_12345", 0, file("emoji/908.png"));
    emoji("909", "legacy", 0, RemoteMedia{"https://cdn.example/909.png"});
    s.emoji["908"].animated = true;
    return s;
  }

  // Existing names differ from the export's in case, and Lounge exists outside any category while
  // the export has it under Voice Rooms. The known emoji 909 keeps "old_code" although its image
  // is remote.
  static ImportTargetState target() {
    ImportTargetState t;
    t.existing_categories = {"text rooms"};
    t.existing_channels = {{"general", "TEXT ROOMS"}, {"Lounge", std::nullopt}};
    t.existing_emoji = {"Party"};
    t.known_emoji = {{"909", "old_code"}};
    return t;
  }

  // The plan's text with the scratch folder written as "<scratch>".
  std::string plan_text(const ImportPlan& plan) const {
    // A failed conversion is recorded without ending the test, because a function that returns a
    // value cannot use ASSERT. The empty text then fails the comparison as well.
    auto text = api::to_json_text_pretty(import_plan_json(plan));
    EXPECT_TRUE(text) << text.error().text();
    if (!text) return {};
    std::string out = *text;
    const std::string folder = folder_.string();
    // The scratch path depends on the machine, so the checked-in text cannot contain it. Each
    // search resumes at the text just replaced.
    for (std::size_t at = out.find(folder); at != std::string::npos; at = out.find(folder, at))
      out.replace(at, folder.size(), "<scratch>");
    return out + "\n";
  }

  std::filesystem::path folder_;
};

TEST_F(PlanGolden, ThePlanIsTheCheckedInText) {
  const std::filesystem::path golden = std::filesystem::path(VENLOX_IMPORT_TEST_DATA) / "import_plan.json";
  std::ifstream in(golden);
  // Stops here when the checked-in file cannot be opened, instead of comparing with empty text.
  ASSERT_TRUE(in) << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  const std::string got = plan_text(build_import_plan(guild(), target()));
  // Written only on a mismatch, next to the scratch folder, so the new text can be compared with
  // the checked-in one.
  if (got != expected.str()) std::ofstream(folder_.parent_path() / "import_plan.actual.json") << got;
  EXPECT_EQ(got, expected.str()) << "the plan now written is in " << (folder_.parent_path() / "import_plan.actual.json");
}

// Both plans come from one export object, so a difference would have to come from the planning or
// the writing, such as state kept between two calls.
TEST_F(PlanGolden, TheSameExportAndTargetGiveTheSameBytes) {
  const ParsedExport source = guild();
  const auto first = import_plan_json_text(build_import_plan(source, target()));
  const auto second = import_plan_json_text(build_import_plan(source, target()));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

TEST_F(PlanGolden, IncludingArchivedChannelsPlansThemWithTheirNote) {
  ImportTargetState with_archived = target();
  // The only change from the state the other tests use; without it channel 870 is skipped.
  with_archived.include_archived = true;
  const ImportPlan plan = build_import_plan(guild(), with_archived);
  const auto old = std::find_if(plan.channels.begin(), plan.channels.end(),
                                [](const PlannedChannel& c) { return c.source_id == "870"; });
  // Has to stop the test, since the iterator is dereferenced below.
  ASSERT_NE(old, plan.channels.end());
  EXPECT_EQ(old->name, "old-news");
  EXPECT_EQ(old->category, "Text Rooms");
  EXPECT_TRUE(old->archived);
  EXPECT_EQ(old->notes, (std::vector<ChannelNote>{{ChannelNote::archived, {}}}));
  EXPECT_EQ(old->history.messages, 1u);
  // A skipped archived channel would show in three places: the total, the plan's notes and the
  // list of skipped channels. All three have to be clear of it.
  EXPECT_EQ(plan.totals.archived_skipped, 0u);
  EXPECT_FALSE(std::ranges::any_of(plan.notes, [](const PlanNote& n) { return n.kind == PlanNote::archived_skipped; }));
  EXPECT_FALSE(std::ranges::any_of(plan.skipped_channels,
                                   [](const SkippedChannel& s) { return s.reason.kind == SkipReason::archived; }));
  // cid, who spoke only there, now has a message and the channel.
  const auto cid = std::find_if(plan.people.begin(), plan.people.end(),
                                [](const PlannedPerson& p) { return p.source_id == "704"; });
  ASSERT_NE(cid, plan.people.end());
  EXPECT_EQ(cid->messages, 1u);
  EXPECT_EQ(cid->channels, std::vector<std::string>{"Text Rooms / old-news"});
}

}  // namespace
}  // namespace venlox::import
