// The plan builder's names, privacy, skips and notes, and the writing of its JSON.
#include <gtest/gtest.h>

#include <algorithm>

#include "export_fixtures.hpp"
#include "venlox/api/json.hpp"
#include "venlox/import/plan_builder.hpp"

namespace venlox::import {
namespace {

using fixtures::message_by;

// Fixes the kind to text, so the tests state only the id, the name and the category.
ExportChannel text_channel(std::string id, std::string name, std::optional<ExportCategory> category = std::nullopt) {
  return fixtures::channel_named(std::move(id), std::move(name), ChannelKind::text, std::move(category));
}

// Gives each channel as "category/name", with "-" for no category, in plan order. One comparison
// thus checks naming, grouping and order together.
std::vector<std::string> channel_names(const ImportPlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.channels) out.push_back(c.category.value_or("-") + "/" + c.name);
  return out;
}

// Keeps the order of the notes, which the tests compare too; the numbers a note carries are
// checked apart from this.
std::vector<PlanNote::Kind> note_kinds(const ImportPlan& plan) {
  std::vector<PlanNote::Kind> out;
  for (const auto& n : plan.notes) out.push_back(n.kind);
  return out;
}

// Categories share one set of names, whereas channel names need to be unique only within their
// category. That is why "chat" may stand under both A and B, while the second one in A becomes
// "chat (2)".
TEST(PlanBuilder, NamesAreCleanedAndUniqueIgnoringCase) {
  ParsedExport source;
  source.source_id = "1";
  source.format = ExportFormat::discord_snapshot;
  source.has_snapshot = true;
  const ExportCategory a{1, "10", "A"};
  const ExportCategory b{2, "11", "B"};
  source.categories = {a, b, {3, "12", "General"}, {4, "13", "general"}, {5, "14", "GENERAL"}, {6, "15", "   "}};
  const std::string long_name(150, 'L');
  source.channels = {text_channel("20", "chat", a), text_channel("21", "chat", b), text_channel("22", "chat", a),
                     text_channel("23", "\x01\x02\u200f"), text_channel("24", long_name),
                     text_channel("25", long_name), text_channel("26", "CHAT", b)};
  // The positions follow the list, so the earlier of two equal names keeps it and the later one
  // gets the number.
  for (std::size_t i = 0; i < source.channels.size(); ++i) source.channels[i].position = static_cast<std::int64_t>(i);

  ImportTargetState target;
  // Differs from all three spellings in the source. The first, "General", is taken to be this
  // category; the other two are numbered as new ones.
  target.existing_categories = {"gEnErAl"};
  target.existing_channels = {{"Chat", "b"}, {"chat", std::nullopt}};
  const ImportPlan plan = build_import_plan(source, target);

  std::vector<std::pair<std::string, bool>> categories;
  for (const auto& c : plan.categories) categories.emplace_back(c.name, c.exists);
  // The suffix keeps each name's own spelling, and a blank name is replaced by "category" and the
  // source id.
  EXPECT_EQ(categories, (std::vector<std::pair<std::string, bool>>{{"A", false},
                                                                     {"B", false},
                                                                     {"General", true},
                                                                     {"general (2)", false},
                                                                     {"GENERAL (3)", false},
                                                                     {"category 15", false}}));
  // Names are limited to 100 characters with the suffix included: the second long name is cut to
  // 96 to make room for the 4 of " (2)". Channels without a category come first, then those of A
  // and B.
  EXPECT_EQ(channel_names(plan),
            (std::vector<std::string>{"-/channel 23", "-/" + std::string(100, 'L'), "-/" + std::string(96, 'L') + " (2)",
                                      "A/chat", "A/chat (2)", "B/chat", "B/CHAT (2)"}));
  const auto& renamed = plan.channels[4];
  EXPECT_EQ(renamed.source_name, "chat");
  // The note holds the original name, so a reader of the plan can trace "chat (2)" back to its
  // source. The first "chat" kept its name and has no note.
  EXPECT_EQ(renamed.notes, (std::vector<ChannelNote>{{ChannelNote::renamed, "chat"}}));
  EXPECT_TRUE(plan.channels[3].notes.empty());
  EXPECT_EQ(plan.channels[0].notes, (std::vector<ChannelNote>{{ChannelNote::renamed, "\x01\x02\u200f"}}));
  // Existing channels match by name and category, ignoring case.
  std::vector<bool> exists;
  for (const auto& c : plan.channels) exists.push_back(c.exists);
  // Only "B/chat" matches, through the target's "Chat" in "b". The target's "chat" without a
  // category does not match the one in A.
  EXPECT_EQ(exists, (std::vector<bool>{false, false, false, false, false, true, false}));
  // Existing entries are not counted: 6 categories less 1, and below 7 channels less 1.
  EXPECT_EQ(plan.totals.to_create_categories, 5u);
  EXPECT_EQ(plan.totals.to_create_channels, 6u);
}

// The everyone role is the one whose id equals the source id, here "900". Only a denial of 0x400
// for that role, or the channel's own flag, makes a channel private.
TEST(PlanBuilder, TheEveryoneRoleDenyingViewMakesAChannelPrivate) {
  ParsedExport source;
  source.source_id = "900";
  source.roles = {{0, "900", "@everyone", 0, false, true}, {0x8, "901", "Mods", 3, false, false}};
  ExportChannel denied = text_channel("1", "denied");
  denied.overwrites = {{false, "900", 0, 0x400}};
  ExportChannel other_role = text_channel("2", "other-role");
  other_role.overwrites = {{false, "901", 0, 0x400}};
  ExportChannel person = text_channel("3", "person");
  // Carries the same id "900" but is marked as a person's overwrite, so comparing ids alone would
  // wrongly make this channel private.
  person.overwrites = {{true, "900", 0, 0x400}};
  ExportChannel allowed = text_channel("4", "allowed");
  // Here 0x400 is allowed and a different bit is denied, so a denial as such is not enough.
  allowed.overwrites = {{false, "900", 0x400, 0x800}};
  ExportChannel marked = text_channel("5", "marked");
  marked.is_private = true;
  source.channels = {denied, other_role, person, allowed, marked};
  const ImportPlan plan = build_import_plan(source, {});
  std::vector<bool> is_private;
  for (const auto& c : plan.channels) is_private.push_back(c.is_private);
  EXPECT_EQ(is_private, (std::vector<bool>{true, false, false, false, true}));
  // A role's overwrite shows the role's name instead of its id.
  EXPECT_EQ(plan.channels[1].overwrites[0].target, "Mods");
  EXPECT_EQ(plan.channels[2].overwrites[0].target, "user 900");  // no such person
  EXPECT_EQ(plan.totals.private_channels, 2u);
  EXPECT_TRUE(plan.permissions_known);
  // The everyone role maps to "member" and Mods to "admin": no role is collapsed.
  EXPECT_EQ(note_kinds(plan),
            (std::vector<PlanNote::Kind>{PlanNote::no_emails, PlanNote::no_snapshot, PlanNote::private_channels}));
  // The note counts the private channels: "denied" and "marked".
  EXPECT_EQ(plan.notes[2].values, std::vector<std::uint64_t>{2});
}

TEST(PlanBuilder, ArchivedChannelsAreSkippedUnlessIncluded) {
  ParsedExport source;
  source.source_id = "1";
  source.format = ExportFormat::slack;
  ExportChannel old = text_channel("2", "old");
  old.is_archived = true;
  old.messages = {message_by("m1", "U1", 10)};
  source.channels = {text_channel("3", "live"), old};
  source.people["U1"] = ExportPerson{.id = "U1", .name = "ann"};

  // The same source is planned twice, and only include_archived differs between the two runs.
  const ImportPlan skipped = build_import_plan(source, {});
  ASSERT_EQ(skipped.skipped_channels.size(), 1u);
  // The skipped channel is still reported by name with its reason, so it does not vanish silently
  // from the plan.
  EXPECT_EQ(skipped.skipped_channels[0], (SkippedChannel{"old", {SkipReason::archived, {}}}));
  EXPECT_EQ(skipped.totals.archived_skipped, 1u);
  EXPECT_EQ(note_kinds(skipped), (std::vector<PlanNote::Kind>{PlanNote::no_emails, PlanNote::no_workspace_snapshot,
                                                              PlanNote::archived_skipped}));
  EXPECT_EQ(skipped.notes[2].values, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(skipped.people.empty());  // ann spoke only in the skipped channel
  EXPECT_EQ(skipped.totals.messages, 0u);

  ImportTargetState include;
  include.include_archived = true;
  const ImportPlan planned = build_import_plan(source, include);
  EXPECT_TRUE(planned.skipped_channels.empty());
  ASSERT_EQ(planned.channels.size(), 2u);
  EXPECT_EQ(planned.channels[0].name, "old");  // neither has a position: id "2" before "3"
  EXPECT_TRUE(planned.channels[0].archived);
  EXPECT_EQ(planned.channels[0].notes, (std::vector<ChannelNote>{{ChannelNote::archived, {}}}));
  EXPECT_FALSE(planned.channels[1].archived);
  // People are gathered from the planned channels, so ann appears as soon as her only channel is
  // included.
  ASSERT_EQ(planned.people.size(), 1u);
  EXPECT_EQ(planned.people[0].channels, std::vector<std::string>{"old"});
  // With her message now in the plan, history_importable stands where archived_skipped stood
  // before.
  EXPECT_EQ(note_kinds(planned), (std::vector<PlanNote::Kind>{PlanNote::no_emails, PlanNote::no_workspace_snapshot,
                                                              PlanNote::history_importable}));
}

// The format is the only thing that varies over the loop. Slack counts the remote file in the
// totals like the others; just the note is withheld.
TEST(PlanBuilder, RemoteOnlyFilesAreNotedForTelegramAndMatrixOnly) {
  for (const ExportFormat format : {ExportFormat::telegram, ExportFormat::matrix, ExportFormat::slack}) {
    ParsedExport source;
    source.source_id = "1";
    source.format = format;
    source.has_snapshot = true;
    ExportChannel c = text_channel("2", "c");
    ExportMessage m = message_by("m", "", 5);
    m.attachments = {{"a", "far.jpg", RemoteMedia{"https://x/far.jpg"}, 7}};
    c.messages = {m};
    source.channels = {c};
    const ImportPlan plan = build_import_plan(source, {});
    const bool noted = std::ranges::any_of(plan.notes, [](const PlanNote& n) { return n.kind == PlanNote::files_not_in_export; });
    EXPECT_EQ(noted, format != ExportFormat::slack) << static_cast<int>(format);
    EXPECT_EQ(plan.totals.media_remote_only, 1u);
  }
}

TEST(PlanBuilder, AnEmptyExportGivesAnEmptyPlanWithItsWarning) {
  ParsedExport source;
  source.source_id = "chat-1";
  source.format = ExportFormat::telegram;
  source.warnings = {"3 message(s) could not be read and are left out."};
  const ImportPlan plan = build_import_plan(source, {});
  // No group name is given, so one is made from the source id.
  EXPECT_EQ(plan.group_name, "group chat-1");
  EXPECT_EQ(plan.warnings, source.warnings);
  // For Telegram no missing snapshot is noted, although none is set here, unlike for the Slack
  // export above.
  EXPECT_EQ(plan.notes, (std::vector<PlanNote>{{PlanNote::no_emails, {}}}));
  EXPECT_EQ(plan.totals, PlanTotals{});
  EXPECT_FALSE(plan.permissions_known);
  EXPECT_EQ(plan.source, SourceKind::telegram);
}

// Building a plan handles paths as they are; only JSON needs valid UTF-8. The failure therefore
// comes back as an error from the writing, after a complete plan was built.
TEST(PlanBuilder, APathThatIsNotUtf8FailsOnlyTheWriting) {
  ParsedExport source;
  source.source_id = "1";
  source.format = ExportFormat::matrix;
  ExportChannel c = text_channel("2", "c");
  ExportMessage m = message_by("m", "@a:x", 5);
  m.attachments = {{"a", "f", LocalMedia{std::filesystem::path("/nowhere/\xff\xfe.bin")}, 1}};
  c.messages = {m};
  source.channels = {c};
  const ImportPlan plan = build_import_plan(source, {});
  ASSERT_EQ(plan.channels.size(), 1u);
  // The file does not exist on disk, so it is counted as missing while its path is kept.
  EXPECT_EQ(plan.channels[0].history.media.local_missing.size(), 1u);
  const auto text = import_plan_json_text(plan);
  ASSERT_FALSE(text);
  // The byte is a zero-based offset: "/nowhere/" takes bytes 0 to 8, and the invalid 0xff is byte
  // 9.
  EXPECT_EQ(text.error().text(), "string is not valid UTF-8 (byte 9)");

  ParsedExport icon_only;
  icon_only.source_id = "1";
  // 0xc3 opens a two-byte sequence, but a dot follows it. The icon's path is checked like those of
  // attachments, even in an export without channels.
  icon_only.icon = ArchivedMedia{std::filesystem::path("/x/\xc3.zip"), "icon.png"};
  EXPECT_FALSE(import_plan_json_text(build_import_plan(icon_only, {})));
  icon_only.icon = ArchivedMedia{std::filesystem::path("/x/é.zip"), "icon.png"};
  const auto fine = import_plan_json_text(build_import_plan(icon_only, {}));
  ASSERT_TRUE(fine) << fine.error().text();
  // A valid character outside ASCII is written as it is and not as an escape.
  EXPECT_NE(fine->find(R"("icon":{"InArchive":{"archive":"/x/é.zip","entry":"icon.png"}})"), std::string::npos) << *fine;
}

}  // namespace
}  // namespace venlox::import
